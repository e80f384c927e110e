/*
 * Gives each simulated contact a set of Signal peers, one per device, and publishes their public
 * keys in an account book shared with the other contacts. The calls that use a device's keys lock
 * the contact, look the device up by number, turn the stanza address into a Signal address and
 * hand the work to that device's peer. Creating, adding and reinstalling a device all go through
 * one install step, which makes the peer, publishes its keys and then puts it in the device map.
 * Plaintext to send must arrive padded, while received plaintext is unpadded and parsed here. The
 * record of who got a device's sender key is kept beside the peers and is cleared whenever a
 * device is replaced or removed.
 */
#include "sim/wa/peers.h"

#include <algorithm>

#include "corvane/service.h"
#include "sim/wa/padding.h"

namespace velkor::sim::wa {

// Returned unwrapped by the calls that give a Result or Status, so callers can match it with Is().
// Calls that give a bool or an optional answer false or nullopt for a missing device instead.
const base::Error kErrNoSuchPeerDevice = base::Error::Sentinel("sim: the contact has no such device");

namespace {

// Takes the decryption's Result directly, so a Signal error passes through unchanged. Padding is
// checked next and protobuf last, which lets a caller tell from the error which layer failed.
base::Result<corvane::proto::Message> decode(base::Result<base::Bytes> padded) {
  if (!padded) return base::Fail(padded.error());
  auto plain = UnpadMessage(*padded);
  if (!plain) return base::Fail(plain.error());
  corvane::proto::Message m;
  if (!m.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return base::Failf("sim: the plaintext is no Message");
  }
  return m;
}

}  // namespace

// Only records the numbers: until install() has run for each entry of deviceNumbers_, devices_
// holds no peer for it. That is why the constructor is private and the two factories finish the
// job.
Contact::Contact(AccountBook& accounts, std::string phone, std::string lid, std::string pushName,
                 std::vector<std::uint16_t> devices)
    : accounts_(accounts),
      phone_(std::move(phone)),
      lid_(std::move(lid)),
      pushName_(std::move(pushName)),
      deviceNumbers_(std::move(devices)) {}

Contact::~Contact() = default;

base::Result<std::shared_ptr<Contact>> Contact::Create(AccountBook& accounts, ContactRequest request) {
  // front() below needs at least one device, and RemoveDevice keeps the same rule by refusing to
  // remove the last.
  if (request.devices.empty()) return base::Failf("sim: a contact needs a device");
  // deviceNumbers_ must stay sorted and free of duplicates: AddDevice inserts by binary search,
  // and RemoveDevice takes a size of 1 to mean the last device. A request for {2, 0, 2} becomes
  // {0, 2}.
  std::sort(request.devices.begin(), request.devices.end());
  request.devices.erase(std::unique(request.devices.begin(), request.devices.end()), request.devices.end());
  // The account's numbers first (made up when empty); install() publishes the keys.
  auto placed = accounts.PutPeerDevice(
      {.phone = request.phone, .lid = request.lid, .device = request.devices.front()});
  if (!placed) return base::Fail(placed.error());
  // The numbers come from `placed`, not from the request, whose phone or lid may be empty. The
  // constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Contact> c(new Contact(accounts, placed->phone, placed->lid,
                                         std::move(request.pushName), request.devices));
  // No other thread knows the contact yet, but install() is declared to need mu_ held.
  base::MutexLock lock(c->mu_);
  // Kept so that AddDevice and Reinstall later publish as many one-time prekeys as the first
  // devices did.
  c->preKeys_ = request.preKeys;
  for (std::uint16_t d : request.devices) {
    if (auto s = c->install(d, std::nullopt, request.preKeys); !s) return base::Fail(s.error());
  }
  return c;
}

base::Result<std::shared_ptr<Contact>> Contact::CreatePhone(AccountBook& accounts,
                                                            const std::string& phone) {
  // The phone must hold the account's own identity key pair, so the account has to be in the book
  // before its phone can be made.
  auto identity = accounts.AccountIdentity(phone);
  if (!identity) return base::Failf("sim: no account {}", phone);
  std::shared_ptr<Contact> c(
      new Contact(accounts, phone, accounts.LIDUser(phone), std::string(), {0}));
  base::MutexLock lock(c->mu_);
  if (auto s = c->install(0, *identity, c->preKeys_); !s) return base::Fail(s.error());
  return c;
}

// Publishes before it touches devices_, so when making or publishing the keys fails, a device
// being reinstalled keeps its old peer. The caller keeps deviceNumbers_ in step, since this does
// not change it.
base::Status Contact::install(std::uint16_t device, std::optional<CurveKeyPair> identity,
                              int preKeys) {
  auto peer = SignalPeer::Create(preKeys, std::move(identity));
  if (!peer) return base::Fail(peer.error());
  const auto oneTime = (*peer)->PreKeysPublic();
  DeviceKeys keys{.registrationId = (*peer)->RegistrationId(),
                  .identity = (*peer)->IdentityKey(),
                  .signedPreKey = (*peer)->SignedPreKeyPublic()};
  keys.oneTimePreKeys.assign(oneTime.begin(), oneTime.end());
  auto placed = accounts_.PutPeerDevice(
      {.phone = phone_, .lid = lid_, .device = device, .keys = std::move(keys)});
  if (!placed) return base::Fail(placed.error());
  // On a reinstall this destroys the old peer, and its sessions and sender keys go with it.
  devices_[device] = std::move(*peer);
  // The new peer's sender keys have reached nobody, so the old records must go or FirstInGroup
  // would hold the key back. With entries for devices 0 and 2, installing 0 drops only those of 0.
  std::erase_if(distributed_, [&](const auto& e) { return std::get<0>(e) == device; });
  return {};
}

// The pointer belongs to devices_ and is good only while mu_ is held: Reinstall and RemoveDevice
// destroy the peer behind it.
SignalPeer* Contact::peer(std::uint16_t device) const {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : it->second.get();
}

// Returns a copy, so the caller can loop over it without the lock while devices come and go.
std::vector<std::uint16_t> Contact::devices() const {
  base::MutexLock lock(mu_);
  return deviceNumbers_;
}

bool Contact::HasDevice(std::uint16_t device) const {
  base::MutexLock lock(mu_);
  return std::find(deviceNumbers_.begin(), deviceNumbers_.end(), device) != deviceNumbers_.end();
}

base::Status Contact::AddDevice(std::uint16_t device) {
  base::MutexLock lock(mu_);
  if (peer(device) != nullptr) return base::Failf("sim: {} has device {} already", phone_, device);
  // Installed before the number is listed, so a failure leaves the contact's device list as it
  // was.
  if (auto s = install(device, std::nullopt, preKeys_); !s) return s;
  // Keeps the order: adding 1 to {0, 2} inserts before the 2 and gives {0, 1, 2}.
  deviceNumbers_.insert(std::upper_bound(deviceNumbers_.begin(), deviceNumbers_.end(), device),
                        device);
  return {};
}

base::Status Contact::RemoveDevice(std::uint16_t device) {
  base::MutexLock lock(mu_);
  if (peer(device) == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  // Checked after existence, so asking a one-device contact to remove an unknown device reports
  // the missing device, not this.
  if (deviceNumbers_.size() == 1) return base::Failf("sim: {} keeps its last device", phone_);
  accounts_.Remove(Address(device));
  devices_.erase(device);
  std::erase(deviceNumbers_, device);
  std::erase_if(distributed_, [&](const auto& e) { return std::get<0>(e) == device; });
  return {};
}

// Takes no lock, because phone_ and lid_ are const. It does not check that the contact has the
// device.
StanzaAddress Contact::Address(std::uint16_t device, AddressForm form) const {
  switch (form) {
    case AddressForm::kPN:
      return {.user = phone_, .device = device, .server = std::string(corvane::DefaultUserServer)};
    case AddressForm::kLID:
      return {.user = lid_, .device = device, .server = std::string(corvane::HiddenUserServer)};
    case AddressForm::kHostedPN:
      return {.user = phone_, .device = device, .server = std::string(corvane::HostedServer)};
    case AddressForm::kHostedLID:
      return {.user = lid_, .device = device, .server = std::string(corvane::HostedLIDServer)};
  }
  // Reached only with a value outside the enumerators, since the switch returns for each of them.
  return {};
}

base::Result<CurveKey> Contact::IdentityKey(std::uint16_t device) const {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  return p->IdentityKey();
}

base::Result<std::uint32_t> Contact::RegistrationId(std::uint16_t device) const {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  return p->RegistrationId();
}

base::Status Contact::Reinstall(std::uint16_t device) {
  base::MutexLock lock(mu_);
  // Without this check install() would create a peer for a number that deviceNumbers_ does not
  // list.
  if (peer(device) == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  return install(device, std::nullopt, preKeys_);
}

base::Result<Ciphertext> Contact::Encrypt(std::uint16_t device, const StanzaAddress& remote,
                                          std::span<const std::uint8_t> plaintext,
                                          bool freshSession) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  const SignalAddress to = SignalAddressOf(remote);
  // A fetch takes one of the receiver's one-time prekeys, so it happens only when a session has to
  // be built. Later messages reuse the session and leave the receiver's count alone.
  if (freshSession || !p->HasSession(to)) {
    auto bundle = accounts_.FetchBundle(remote);
    if (!bundle) return base::Fail(base::Wrapf(bundle.error(), "sim: no bundle of {}: {}",
                                               remote.Text(), bundle.error()));
    if (auto s = p->ProcessBundle(to, *bundle); !s) return base::Fail(s.error());
  }
  return p->Encrypt(to, plaintext);
}

base::Result<Ciphertext> Contact::EncryptWithBundle(std::uint16_t device,
                                                    const StanzaAddress& remote,
                                                    std::span<const std::uint8_t> plaintext,
                                                    const PreKeyBundle& bundle) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  const SignalAddress to = SignalAddressOf(remote);
  // Builds the session even when one exists, and without asking the AccountBook, so no published
  // prekey is taken.
  if (auto s = p->ProcessBundle(to, bundle); !s) return base::Fail(s.error());
  return p->Encrypt(to, plaintext);
}

base::Status Contact::DropSession(std::uint16_t device, const StanzaAddress& remote) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  // Only this side forgets. The next Encrypt to `remote` finds no session and fetches a bundle
  // again.
  p->DeleteSession(SignalAddressOf(remote));
  return {};
}

base::Result<PreKeyBundle> Contact::OwnBundle(std::uint16_t device) const {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  PreKeyBundle b{.registrationId = p->RegistrationId(),
                 .identity = p->IdentityKey(),
                 .signedPreKey = p->SignedPreKeyPublic()};
  // The key is only read here, not taken out. With none left, oneTimePreKey stays unset.
  if (auto keys = p->PreKeysPublic(); !keys.empty()) b.oneTimePreKey = keys.back();
  return b;
}

base::Result<base::Bytes> Contact::SenderKeyDistribution(std::uint16_t device,
                                                         const std::string& group) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  // The sender key is named by the device's LID address whatever address form the stanza uses, so
  // receivers must process and decrypt under that name. GroupEncrypt uses the same name to reach
  // the same key.
  return p->SenderKeyDistribution(group, SignalAddressOf(SignalName(device)));
}

base::Result<base::Bytes> Contact::GroupEncrypt(std::uint16_t device, const std::string& group,
                                                std::span<const std::uint8_t> plaintext) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  return p->GroupEncrypt(group, SignalAddressOf(SignalName(device)), plaintext);
}

bool Contact::MarkAnswered(std::uint16_t device, const StanzaAddress& remote,
                           std::span<const std::uint8_t> baseKey) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  return p != nullptr && p->MarkAnswered(SignalAddressOf(remote), baseKey);
}

bool Contact::HasSession(std::uint16_t device, const StanzaAddress& remote) const {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  return p != nullptr && p->HasSession(SignalAddressOf(remote));
}

std::optional<CurveKey> Contact::RemoteIdentity(std::uint16_t device,
                                                const StanzaAddress& remote) const {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return std::nullopt;
  return p->RemoteIdentity(SignalAddressOf(remote));
}

bool Contact::FirstInGroup(std::uint16_t device, const std::string& group,
                           const StanzaAddress& remote) {
  base::MutexLock lock(mu_);
  // Asking also records: emplace reports true only when the entry is new, so a second identical
  // call gives false. Receivers are told apart by their address text, so one device's phone-number
  // and LID addresses count as two.
  return distributed_.emplace(device, group, remote.Text()).second;
}

base::Result<base::Bytes> Contact::InnerSignalMessage(
    std::uint16_t device, std::span<const std::uint8_t> preKeyMessage) const {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  return p->InnerSignalMessage(preKeyMessage);
}

base::Result<corvane::proto::Message> Contact::Decrypt(std::uint16_t device,
                                                       const StanzaAddress& from,
                                                       std::string_view encType,
                                                       std::span<const std::uint8_t> ciphertext) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  // `from` must map to the Signal address the session is kept under, or the peer finds no session
  // for a "msg".
  return decode(p->Decrypt(SignalAddressOf(from), encType, ciphertext));
}

base::Status Contact::ProcessSenderKeyDistribution(std::uint16_t device, const std::string& group,
                                                   const StanzaAddress& sender,
                                                   std::span<const std::uint8_t> distribution) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  // Must come before GroupDecrypt for the same group and sender, which otherwise fails for want of
  // a sender key.
  return p->ProcessSenderKeyDistribution(group, SignalAddressOf(sender), distribution);
}

base::Result<corvane::proto::Message> Contact::GroupDecrypt(
    std::uint16_t device, const std::string& group, const StanzaAddress& sender,
    std::span<const std::uint8_t> ciphertext) {
  base::MutexLock lock(mu_);
  SignalPeer* p = peer(device);
  if (p == nullptr) return base::Fail(kErrNoSuchPeerDevice);
  return decode(p->GroupDecrypt(group, SignalAddressOf(sender), ciphertext));
}

}  // namespace velkor::sim::wa
