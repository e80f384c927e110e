#include "sim/wa/accounts.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/bytes.h"
#include "base/time.h"
#include "corvane/proto/adv.pb.h"
#include "corvane/service.h"

namespace velkor::sim::wa {

// Upload and FetchBundle also return this for a device that is pending or removed, because find()
// hides both; FinishLink returns it when no such link is pending.
const base::Error kErrUnknownDevice = base::Error::Sentinel("sim: no such device");
const base::Error kErrNoPreKeys = base::Error::Sentinel("sim: the device has no prekeys on the server");

namespace {

// Numbers the stand-in makes up: a phone number and a LID that belong to no real account shape
// this program treats specially (the bot ranges in particular).
constexpr std::string_view kMadeUpPhonePrefix = "2135550";
// A made-up LID is this prefix and the counter padded to eight digits, 15 digits in all: counter 2
// gives 770000000000002.
constexpr std::string_view kMadeUpLIDPrefix = "7700000";

// Prefixes of the signed data of the device identity.
constexpr std::uint8_t kAccountSignaturePrefix[] = {0x06, 0x00};
constexpr std::uint8_t kDeviceSignaturePrefix[] = {0x06, 0x01};
// Takes the place of 06 00 when the account is hosted, so a signature made for one kind of account
// does not verify as the other.
constexpr std::uint8_t kHostedAccountSignaturePrefix[] = {0x06, 0x05};

// False for an empty text, so callers that accept an empty phone or LID test for that first.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be a decimal number from 0 to 65535: "12x" stops before the end, "65536" is
// out of range and an empty text has no digits, so each gives nullopt.
std::optional<std::uint16_t> parseDevice(std::string_view s) {
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Cuts the text at the first '@', then takes the user part apart. "123.4:5@lid" gives user 123,
// agent 4, device 5; "123:7@lid" gives user 123, device 7. Parts that are absent keep the defaults
// of StanzaAddress, and the user is not checked for digits.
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
  // With a dot, the agent is required and the device after the colon optional: "123.4" is fine,
  // "123.:5" fails.
  if (auto dot = user.find('.'); dot != std::string_view::npos) {
    agentDevice = user.substr(dot + 1);
    user = user.substr(0, dot);
    auto colon = agentDevice.find(':');
    auto agent = parseDevice(agentDevice.substr(0, colon));
    // parseDevice allows 16 bits but rawAgent holds 8, so 256 and above must be refused before the
    // cast cuts them down.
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

// Checks the request, finds or makes the account and chooses the device number, but does not add
// the device; the caller does that after signing succeeds. The returned pointer stays good while
// the account exists, since std::map does not move its elements.
base::Result<std::pair<AccountBook::Account*, std::uint16_t>> AccountBook::place(
    const std::string& requestedPhone, const std::string& requestedLID,
    std::optional<std::uint16_t> requestedDevice, bool hosted) {
  if (!requestedPhone.empty() && !digits(requestedPhone)) {
    return base::Failf("sim: phone {} is not digits", requestedPhone);
  }
  if (!requestedLID.empty() && !digits(requestedLID)) {
    return base::Failf("sim: LID {} is not digits", requestedLID);
  }
  if (requestedDevice && *requestedDevice == 0) return base::Failf("sim: device 0 is the phone itself");
  std::string phone = requestedPhone;
  // Phones and LIDs draw on the same counter: the first request with both empty gets phone
  // 21355500001 (counter 1) and a LID ending in 00000002.
  if (phone.empty()) phone = fmt::format("{}{:04}", kMadeUpPhonePrefix, ++madeUp_);
  auto it = accounts_.find(phone);
  if (it == accounts_.end()) {
    std::string lid = requestedLID.empty() ? fmt::format("{}{:08}", kMadeUpLIDPrefix, ++madeUp_)
                                           : requestedLID;
    // LIDs must stay unique because account() returns the first account whose LID matches.
    for (const auto& [p, a] : accounts_) {
      if (a.lid == lid) return base::Failf("sim: LID {} belongs to {}", lid, p);
    }
    Account account{.phone = phone, .lid = lid, .hosted = hosted};
    auto key = NewCurveKeyPair();
    if (!key) return base::Fail(key.error());
    account.accountKey = *key;
    // One random id per account, written into the signed details of each of its companions.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&account.rawId), sizeof account.rawId) != 1) {
      return base::Failf("sim: no random bytes");
    }
    it = accounts_.emplace(phone, std::move(account)).first;
  } else if (!requestedLID.empty() && requestedLID != it->second.lid) {
    return base::Failf("sim: account {} has LID {}, not {}", phone, it->second.lid, requestedLID);
  } else if (it->second.hosted != hosted) {
    // Provision passes false here, so it cannot add a device to a hosted account that exists.
    return base::Failf("sim: account {} is {}hosted", phone, it->second.hosted ? "" : "not ");
  }
  Account& account = it->second;
  std::uint16_t device = 1;
  if (requestedDevice) {
    device = *requestedDevice;
    // Pending and removed devices still have their entries, so their numbers count as taken.
    if (account.devices.contains(device)) {
      return base::Failf("sim: device {} of {} exists already", device, phone);
    }
  } else {
    while (account.devices.contains(device)) ++device;
  }
  return std::pair{&account, device};
}

namespace {

// The device's entry in the account's books: its address, its identity details and the
// account's signature over them (and, given the device's private key, its countersignature).
base::Result<LinkedDevice> signedDevice(const std::string& phone, const std::string& lidUser,
                                        std::uint16_t device, std::uint32_t rawId,
                                        std::uint32_t keyIndex, bool hosted,
                                        const CurveKeyPair& accountKey,
                                        const std::optional<CurveKey>& identityPub,
                                        const std::optional<CurveKey>& identityPriv) {
  namespace pb = corvane::proto;
  LinkedDevice out{.phone = phone, .device = device, .lidUser = lidUser, .hosted = hosted};
  out.jid = fmt::format("{}:{}@{}", phone, device, corvane::DefaultUserServer);
  out.lid = fmt::format("{}:{}@{}", lidUser, device, corvane::HiddenUserServer);
  out.keyIndex = keyIndex;
  out.accountSignatureKey.assign(accountKey.pub.begin(), accountKey.pub.end());
  const pb::ADVEncryptionType kind = hosted ? pb::HOSTED : pb::E2EE;
  pb::ADVDeviceIdentity details;
  details.set_rawid(rawId);
  details.set_timestamp(static_cast<std::uint64_t>(base::systemClock().now().unix()));
  details.set_keyindex(keyIndex);
  details.set_accounttype(kind);
  details.set_devicetype(kind);
  out.details = base::toBytes(details.SerializeAsString());
  if (identityPub) {
    auto sig = SignXEdDSA(
        accountKey.priv,
        base::concat({hosted ? std::span<const std::uint8_t>(kHostedAccountSignaturePrefix)
                             : std::span<const std::uint8_t>(kAccountSignaturePrefix),
                      out.details, *identityPub}));
    if (!sig) return base::Fail(sig.error());
    out.accountSignature.assign(sig->begin(), sig->end());
    if (identityPriv) {
      auto own = SignXEdDSA(*identityPriv, base::concat({kDeviceSignaturePrefix, out.details,
                                                         *identityPub, out.accountSignatureKey}));
      if (!own) return base::Fail(own.error());
      out.deviceSignature.assign(own->begin(), own->end());
    }
  }
  pb::ADVSignedDeviceIdentity signedIdentity;
  signedIdentity.set_details(base::toText(out.details));
  signedIdentity.set_accountsignaturekey(base::toText(out.accountSignatureKey));
  if (!out.accountSignature.empty()) {
    signedIdentity.set_accountsignature(base::toText(out.accountSignature));
  }
  if (!out.deviceSignature.empty()) {
    signedIdentity.set_devicesignature(base::toText(out.deviceSignature));
  }
  out.signedDeviceIdentity = base::toBytes(signedIdentity.SerializeAsString());
  return out;
}

}  // namespace

// Makes a device that is usable at once: it is not pending, so find() sees it as soon as the lock
// is released.
base::Result<LinkedDevice> AccountBook::Provision(const ProvisionRequest& r) {
  base::MutexLock lock(mu_);
  auto placed = place(r.phone, r.lid, r.device, false);
  if (!placed) return base::Fail(placed.error());
  auto [account, device] = *placed;
  auto out = signedDevice(account->phone, account->lid, device, account->rawId,
                          account->nextKeyIndex, false, account->accountKey, r.identityPub,
                          r.identityPriv);
  if (!out) return out;
  // Moves on only after signing succeeded, so a failure uses up no key index. The first device of
  // an account gets 1, the next 2.
  ++account->nextKeyIndex;
  Device d;
  d.keys.identity = r.identityPub;
  d.keys.registrationId = r.registrationId;
  d.keys.signedPreKey = r.signedPreKey;
  d.keys.oneTimePreKeys.assign(r.oneTimePreKeys.begin(), r.oneTimePreKeys.end());
  account->devices[device] = std::move(d);
  return out;
}

// Same path as Provision, but the private identity key is not known here, so deviceSignature stays
// empty and the device has to add its own.
base::Result<LinkedDevice> AccountBook::BeginLink(const LinkRequest& r) {
  base::MutexLock lock(mu_);
  auto placed = place(r.phone, r.lid, r.device, r.hosted);
  if (!placed) return base::Fail(placed.error());
  auto [account, device] = *placed;
  auto out = signedDevice(account->phone, account->lid, device, account->rawId,
                          account->nextKeyIndex, account->hosted, account->accountKey, r.identity,
                          std::nullopt);
  if (!out) return out;
  ++account->nextKeyIndex;
  Device d;
  d.keys.identity = r.identity;
  // Hides the device from find(), and so from logins, uploads and fetches, while its entry keeps
  // the number reserved.
  d.pending = true;
  account->devices[device] = std::move(d);
  return out;
}

// Finds what find() hides: the account of a device whose link is still open. Only phone-number
// addresses work; a LID address gives nullptr.
AccountBook::Account* AccountBook::pendingAccount(const StanzaAddress& a) {
  if (a.server != corvane::DefaultUserServer) return nullptr;
  auto it = accounts_.find(a.user);
  if (it == accounts_.end()) return nullptr;
  auto d = it->second.devices.find(a.device);
  if (d == it->second.devices.end() || !d->second.pending) return nullptr;
  return &it->second;
}

// Completes the entry BeginLink made. The identity key stored then is kept, and the one-time
// prekeys stay empty until an Upload. A second call fails, as the link is no longer pending.
base::Status AccountBook::FinishLink(const StanzaAddress& address, std::uint32_t registrationId,
                                     const SignedPreKey& signedPreKey) {
  base::MutexLock lock(mu_);
  Account* account = pendingAccount(address);
  if (account == nullptr) return base::Fail(kErrUnknownDevice);
  Device& d = account->devices[address.device];
  d.pending = false;
  d.keys.registrationId = registrationId;
  d.keys.signedPreKey = signedPreKey;
  return {};
}

void AccountBook::AbandonLink(const StanzaAddress& address) {
  base::MutexLock lock(mu_);
  // Erases the entry instead of marking it removed, so the device number can be used again; the
  // key index it took is not given back.
  if (Account* account = pendingAccount(address)) account->devices.erase(address.device);
}

AccountBook::Device* AccountBook::find(const StanzaAddress& a) {
  const AccountBook* self = this;
  self->mu_.assertHeld();  // the same mutex, seen through the const view
  // Dropping const is allowed because this overload runs on a non-const book.
  return const_cast<Device*>(self->find(a));
}

// A phone is the map's key and found directly; a LID needs a walk over the accounts.
const AccountBook::Account* AccountBook::account(const StanzaAddress& a) const {
  if (a.server == corvane::DefaultUserServer) {
    auto it = accounts_.find(a.user);
    return it == accounts_.end() ? nullptr : &it->second;
  }
  if (a.server == corvane::HiddenUserServer) {
    for (const auto& [phone, acc] : accounts_) {
      if (acc.lid == a.user) return &acc;
    }
  }
  return nullptr;
}

// The common gate for device lookups: pending and removed devices count as missing, while peers'
// devices are found, so a caller that wants companions only must check `peer` itself.
const AccountBook::Device* AccountBook::find(const StanzaAddress& a) const {
  const Account* account = this->account(a);
  if (account == nullptr) return nullptr;
  auto d = account->devices.find(a.device);
  if (d == account->devices.end() || d->second.removed || d->second.pending) return nullptr;
  return &d->second;
}

// Makes accounts as place() does, but accepts device 0, the phone, and does not compare the hosted
// kind of an existing account. A new account is not hosted.
base::Result<PeerAccount> AccountBook::PutPeerDevice(const PeerDeviceRequest& r) {
  base::MutexLock lock(mu_);
  if (!r.phone.empty() && !digits(r.phone)) return base::Failf("sim: phone {} is not digits", r.phone);
  if (!r.lid.empty() && !digits(r.lid)) return base::Failf("sim: LID {} is not digits", r.lid);
  std::string phone = r.phone;
  if (phone.empty()) phone = fmt::format("{}{:04}", kMadeUpPhonePrefix, ++madeUp_);
  auto it = accounts_.find(phone);
  if (it == accounts_.end()) {
    std::string lid =
        r.lid.empty() ? fmt::format("{}{:08}", kMadeUpLIDPrefix, ++madeUp_) : r.lid;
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
  // A companion's entry blocks the number even while pending or after removal, since `peer` is
  // false in those states too.
  if (auto d = account.devices.find(r.device); d != account.devices.end() && !d->second.peer) {
    return base::Failf("sim: device {} of {} is a companion", r.device, phone);
  }
  Device& d = account.devices[r.device];
  // Replaces the whole entry: old one-time prekeys are dropped rather than merged, and a peer
  // device that was removed comes back.
  d = Device{.keys = r.keys, .peer = true};
  return PeerAccount{.phone = account.phone, .lid = account.lid};
}

// Returns a copy with the private half, so the caller can sign as the account's phone.
std::optional<CurveKeyPair> AccountBook::AccountIdentity(const std::string& phone) const {
  base::MutexLock lock(mu_);
  auto it = accounts_.find(phone);
  if (it == accounts_.end()) return std::nullopt;
  return it->second.accountKey;
}

std::string AccountBook::LIDUser(const std::string& phone) const {
  base::MutexLock lock(mu_);
  auto it = accounts_.find(phone);
  return it == accounts_.end() ? std::string() : it->second.lid;
}

std::optional<AccountInfo> AccountBook::FindAccount(const StanzaAddress& address) const {
  base::MutexLock lock(mu_);
  const Account* a = account(address);
  if (a == nullptr) return std::nullopt;
  AccountInfo out{.phone = a->phone, .lid = a->lid, .hosted = a->hosted};
  // The map is ordered by number, so the list comes out ascending.
  for (const auto& [number, d] : a->devices) {
    if (!d.pending && !d.removed) out.devices.push_back(number);
  }
  return out;
}

std::vector<StanzaAddress> AccountBook::Companions() const {
  base::MutexLock lock(mu_);
  std::vector<StanzaAddress> out;
  for (const auto& [phone, account] : accounts_) {
    for (const auto& [number, d] : account.devices) {
      if (number == 0 || d.peer || d.pending || d.removed) continue;
      out.push_back({.user = phone, .device = number,
                     .server = std::string(corvane::DefaultUserServer)});
    }
  }
  return out;
}

bool AccountBook::Knows(std::uint64_t phone, std::uint32_t device) const {
  // Must come before the cast to 16 bits, which would turn 65537 into device 1 and accept the
  // wrong login.
  if (device > 0xFFFF) return false;
  base::MutexLock lock(mu_);
  const Device* d = find({.user = std::to_string(phone), .device = static_cast<std::uint16_t>(device),
                          .server = std::string(corvane::DefaultUserServer)});
  return d != nullptr && !d->peer;  // a peer's device logs in elsewhere, not here
}

// Looks at the device map directly instead of through find(), so pending and removed devices have
// a LID address here too.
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
  // The entry stays as a marker that keeps the number from being given to a new companion. Its
  // keys are wiped, and a second Remove returns false because find() now skips it.
  d->removed = true;
  d->keys = {};
  return true;
}

// Returns a copy and uses up nothing, unlike FetchBundle.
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
  // Checked before anything is written, so a refused upload leaves the stored keys as they were. A
  // device without an identity takes the uploaded one.
  if (d->keys.identity && *d->keys.identity != identity) {
    return base::Failf("sim: the identity key differs from the one the device is known by");
  }
  d->keys.identity = identity;
  d->keys.registrationId = registrationId;
  d->keys.signedPreKey = signedPreKey;
  auto& keys = d->keys.oneTimePreKeys;
  for (const auto& k : oneTimePreKeys) {
    // A repeated id loses its old place and goes to the back: holding 1, 2, 3, an upload of 2 and
    // 4 leaves 1, 3, 2, 4. Within one upload the last key with an id wins.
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
  // Checked before a one-time prekey is taken, so a failed fetch uses none up.
  if (!d->keys.registrationId || !d->keys.identity || !d->keys.signedPreKey) {
    return base::Fail(kErrNoPreKeys);
  }
  PreKeyBundle b{.registrationId = *d->keys.registrationId,
                 .identity = *d->keys.identity,
                 .signedPreKey = *d->keys.signedPreKey};
  // Each one-time prekey goes out once, oldest first. When none are left the fetch still succeeds,
  // with oneTimePreKey absent.
  if (!d->keys.oneTimePreKeys.empty()) {
    b.oneTimePreKey = d->keys.oneTimePreKeys.front();
    d->keys.oneTimePreKeys.pop_front();
  }
  return b;
}

}  // namespace velkor::sim::wa
