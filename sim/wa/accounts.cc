#include "sim/wa/accounts.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/time.h"
#include "corvane/service.h"

namespace velkor::sim::wa {

const base::Error kErrUnknownDevice = base::Error::Sentinel("sim: no such device");
const base::Error kErrNoPreKeys = base::Error::Sentinel("sim: the device has no prekeys on the server");

namespace {

// Numbers the stand-in makes up: a phone number and a LID that belong to no real account shape
// this program treats specially (the bot ranges in particular).
constexpr std::string_view kMadeUpPhonePrefix = "2135550";
constexpr std::string_view kMadeUpLIDPrefix = "7700000";

// Prefixes of the signed data of the device identity.
constexpr std::uint8_t kAccountSignaturePrefix[] = {0x06, 0x00};
constexpr std::uint8_t kDeviceSignaturePrefix[] = {0x06, 0x01};

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The protobuf wire form, for the two small device identity records.
void putVarint(base::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void putVarintField(base::Bytes& out, int field, std::uint64_t v) {
  putVarint(out, static_cast<std::uint64_t>(field) << 3);
  putVarint(out, v);
}
void putBytesField(base::Bytes& out, int field, std::span<const std::uint8_t> b) {
  if (b.empty()) return;
  putVarint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  putVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

base::Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<std::uint16_t> parseDevice(std::string_view s) {
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<StanzaAddress> ParseAddress(std::string_view text) {
  StanzaAddress a;
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    a.server = std::string(text);
    return a;
  }
  a.server = std::string(text.substr(at + 1));
  std::string_view user = text.substr(0, at);
  std::string_view agentDevice;
  if (auto dot = user.find('.'); dot != std::string_view::npos) {
    agentDevice = user.substr(dot + 1);
    user = user.substr(0, dot);
    auto colon = agentDevice.find(':');
    auto agent = parseDevice(agentDevice.substr(0, colon));
    if (!agent || *agent > 255) return base::Failf("sim: bad address {}", text);
    a.rawAgent = static_cast<std::uint8_t>(*agent);
    agentDevice = colon == std::string_view::npos ? std::string_view{} : agentDevice.substr(colon + 1);
  } else if (auto colon = user.find(':'); colon != std::string_view::npos) {
    agentDevice = user.substr(colon + 1);
    user = user.substr(0, colon);
  }
  if (!agentDevice.empty()) {
    auto device = parseDevice(agentDevice);
    if (!device) return base::Failf("sim: bad address {}", text);
    a.device = *device;
  }
  a.user = std::string(user);
  return a;
}

AccountBook::AccountBook() = default;
AccountBook::~AccountBook() = default;

base::Result<LinkedDevice> AccountBook::Provision(const ProvisionRequest& r) {
  if (!r.phone.empty() && !digits(r.phone)) return base::Failf("sim: phone {} is not digits", r.phone);
  if (!r.lid.empty() && !digits(r.lid)) return base::Failf("sim: LID {} is not digits", r.lid);
  if (r.device && *r.device == 0) return base::Failf("sim: device 0 is the phone itself");
  base::MutexLock lock(mu_);
  std::string phone = r.phone;
  if (phone.empty()) phone = fmt::format("{}{:04}", kMadeUpPhonePrefix, ++madeUp_);
  auto it = accounts_.find(phone);
  if (it == accounts_.end()) {
    std::string lid = r.lid.empty() ? fmt::format("{}{:08}", kMadeUpLIDPrefix, ++madeUp_) : r.lid;
    for (const auto& [p, a] : accounts_) {
      if (a.lid == lid) return base::Failf("sim: LID {} belongs to {}", lid, p);
    }
    Account account{.phone = phone, .lid = lid};
    auto key = NewCurveKeyPair();
    if (!key) return base::Fail(key.error());
    account.accountKey = *key;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&account.rawId), sizeof account.rawId) != 1) {
      return base::Failf("sim: no random bytes");
    }
    it = accounts_.emplace(phone, std::move(account)).first;
  } else if (!r.lid.empty() && r.lid != it->second.lid) {
    return base::Failf("sim: account {} has LID {}, not {}", phone, it->second.lid, r.lid);
  }
  Account& account = it->second;
  std::uint16_t device = 1;
  if (r.device) {
    device = *r.device;
    if (account.devices.contains(device)) {
      return base::Failf("sim: device {} of {} exists already", device, phone);
    }
  } else {
    while (account.devices.contains(device)) ++device;
  }

  LinkedDevice out{.phone = phone, .device = device, .lidUser = account.lid};
  out.jid = fmt::format("{}:{}@{}", phone, device, corvane::DefaultUserServer);
  out.lid = fmt::format("{}:{}@{}", account.lid, device, corvane::HiddenUserServer);
  out.keyIndex = account.nextKeyIndex++;
  out.accountSignatureKey.assign(account.accountKey.pub.begin(), account.accountKey.pub.end());
  putVarintField(out.details, 1, account.rawId);
  putVarintField(out.details, 2, static_cast<std::uint64_t>(base::systemClock().now().unix()));
  putVarintField(out.details, 3, out.keyIndex);
  if (r.identityPub) {
    auto sig = SignXEdDSA(account.accountKey.priv,
                          concat({kAccountSignaturePrefix, out.details, *r.identityPub}));
    if (!sig) return base::Fail(sig.error());
    out.accountSignature.assign(sig->begin(), sig->end());
    if (r.identityPriv) {
      auto own = SignXEdDSA(*r.identityPriv, concat({kDeviceSignaturePrefix, out.details,
                                                     *r.identityPub, out.accountSignatureKey}));
      if (!own) return base::Fail(own.error());
      out.deviceSignature.assign(own->begin(), own->end());
    }
  }
  putBytesField(out.signedDeviceIdentity, 1, out.details);
  putBytesField(out.signedDeviceIdentity, 2, out.accountSignatureKey);
  putBytesField(out.signedDeviceIdentity, 3, out.accountSignature);
  putBytesField(out.signedDeviceIdentity, 4, out.deviceSignature);

  Device d;
  d.keys.identity = r.identityPub;
  d.keys.registrationId = r.registrationId;
  d.keys.signedPreKey = r.signedPreKey;
  d.keys.oneTimePreKeys.assign(r.oneTimePreKeys.begin(), r.oneTimePreKeys.end());
  account.devices[device] = std::move(d);
  return out;
}

AccountBook::Device* AccountBook::find(const StanzaAddress& a) {
  const AccountBook* self = this;
  self->mu_.assertHeld();  // the same mutex, seen through the const view
  return const_cast<Device*>(self->find(a));
}

const AccountBook::Device* AccountBook::find(const StanzaAddress& a) const {
  const Account* account = nullptr;
  if (a.server == corvane::DefaultUserServer) {
    auto it = accounts_.find(a.user);
    if (it != accounts_.end()) account = &it->second;
  } else if (a.server == corvane::HiddenUserServer) {
    for (const auto& [phone, acc] : accounts_) {
      if (acc.lid == a.user) account = &acc;
    }
  }
  if (account == nullptr) return nullptr;
  auto d = account->devices.find(a.device);
  if (d == account->devices.end() || d->second.removed) return nullptr;
  return &d->second;
}

bool AccountBook::Knows(std::uint64_t phone, std::uint32_t device) const {
  if (device > 0xFFFF) return false;
  base::MutexLock lock(mu_);
  return find({.user = std::to_string(phone), .device = static_cast<std::uint16_t>(device),
               .server = std::string(corvane::DefaultUserServer)}) != nullptr;
}

std::string AccountBook::LIDOf(std::uint64_t phone, std::uint32_t device) const {
  base::MutexLock lock(mu_);
  auto it = accounts_.find(std::to_string(phone));
  if (it == accounts_.end() || !it->second.devices.contains(static_cast<std::uint16_t>(device))) {
    return {};
  }
  return fmt::format("{}:{}@{}", it->second.lid, device, corvane::HiddenUserServer);
}

bool AccountBook::Remove(const StanzaAddress& address) {
  base::MutexLock lock(mu_);
  Device* d = find(address);
  if (d == nullptr) return false;
  d->removed = true;
  d->keys = {};
  return true;
}

std::optional<DeviceKeys> AccountBook::Keys(const StanzaAddress& address) const {
  base::MutexLock lock(mu_);
  const Device* d = find(address);
  if (d == nullptr) return std::nullopt;
  return d->keys;
}

base::Status AccountBook::Upload(const StanzaAddress& address, std::uint32_t registrationId,
                                 const CurveKey& identity, const SignedPreKey& signedPreKey,
                                 const std::vector<OneTimePreKey>& oneTimePreKeys) {
  base::MutexLock lock(mu_);
  Device* d = find(address);
  if (d == nullptr) return base::Fail(kErrUnknownDevice);
  if (d->keys.identity && *d->keys.identity != identity) {
    return base::Failf("sim: the identity key differs from the one the device is known by");
  }
  d->keys.identity = identity;
  d->keys.registrationId = registrationId;
  d->keys.signedPreKey = signedPreKey;
  auto& keys = d->keys.oneTimePreKeys;
  for (const auto& k : oneTimePreKeys) {
    std::erase_if(keys, [&](const OneTimePreKey& old) { return old.id == k.id; });
    keys.push_back(k);
  }
  return {};
}

int AccountBook::PreKeyCount(const StanzaAddress& address) const {
  base::MutexLock lock(mu_);
  const Device* d = find(address);
  return d == nullptr ? 0 : static_cast<int>(d->keys.oneTimePreKeys.size());
}

base::Result<PreKeyBundle> AccountBook::FetchBundle(const StanzaAddress& address) {
  base::MutexLock lock(mu_);
  Device* d = find(address);
  if (d == nullptr) return base::Fail(kErrUnknownDevice);
  if (!d->keys.registrationId || !d->keys.identity || !d->keys.signedPreKey) {
    return base::Fail(kErrNoPreKeys);
  }
  PreKeyBundle b{.registrationId = *d->keys.registrationId,
                 .identity = *d->keys.identity,
                 .signedPreKey = *d->keys.signedPreKey};
  if (!d->keys.oneTimePreKeys.empty()) {
    b.oneTimePreKey = d->keys.oneTimePreKeys.front();
    d->keys.oneTimePreKeys.pop_front();
  }
  return b;
}

}  // namespace velkor::sim::wa
