// The people the stand-in plays: contacts (a phone-number user, a LID user and one or more
// devices) and the owner's phone (device 0 of the account the client's device belongs to). Each
// device is a real Signal peer (signal_peer.h) whose public keys sit in the AccountBook like any
// device's, so the client can fetch its bundles; to send, a device fetches the receiver's bundle
// from the AccountBook (taking one one-time prekey), as a real peer asks the server.
//
// Safe for use from any thread. The AccountBook must outlive every Contact made with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/proto/e2e.pb.h"
#include "sim/wa/accounts.h"
#include "sim/wa/signal_peer.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

// The address under which a contact's device speaks.
enum class AddressForm {
  kPN,         // "<phone>[:<device>]@s.whatsapp.net"
  kLID,        // "<lid>[:<device>]@lid"
  kHostedPN,   // "<phone>[:<device>]@hosted"
  kHostedLID,  // "<lid>[:<device>]@hosted.lid"
};

struct ContactRequest {
  std::string phone;                       // digits; empty: made up
  std::string lid;                         // digits; empty: made up
  std::vector<std::uint16_t> devices{0};   // 0 is the contact's phone
  std::string pushName;                    // the `notify` of its messages unless a send says
  int preKeys = 10;                        // one-time prekeys each device publishes
};

extern const base::Error kErrNoSuchPeerDevice;  // "sim: the contact has no such device"

class Contact {
 public:
  // A contact with fresh keys on every device, published in `accounts`.
  static base::Result<std::shared_ptr<Contact>> Create(AccountBook& accounts, ContactRequest request);
  // The owner's phone for the account of `phone` (which must exist): device 0, whose Signal
  // identity is the account's identity key (the key that signs its companions).
  static base::Result<std::shared_ptr<Contact>> CreatePhone(AccountBook& accounts,
                                                            const std::string& phone);
  ~Contact();
  Contact(const Contact&) = delete;
  Contact& operator=(const Contact&) = delete;

  const std::string& phone() const { return phone_; }
  const std::string& lid() const { return lid_; }
  const std::string& pushName() const { return pushName_; }
  // The devices the contact has now, in order.
  std::vector<std::uint16_t> devices() const EXCLUDES(mu_);
  bool HasDevice(std::uint16_t device) const EXCLUDES(mu_);

  // The contact links another device (fresh keys, published) or unlinks one (its keys leave the
  // server). Adding a device it has, or removing one it lacks or its last, fails.
  base::Status AddDevice(std::uint16_t device) EXCLUDES(mu_);
  base::Status RemoveDevice(std::uint16_t device) EXCLUDES(mu_);

  // The device's address in `form` (device 0 is written without a device part).
  StanzaAddress Address(std::uint16_t device, AddressForm form = AddressForm::kPN) const;
  // The device's LID address, which names its sender keys and under which its sessions with
  // others are kept apart.
  StanzaAddress SignalName(std::uint16_t device) const { return Address(device, AddressForm::kLID); }
  base::Result<CurveKey> IdentityKey(std::uint16_t device) const EXCLUDES(mu_);
  base::Result<std::uint32_t> RegistrationId(std::uint16_t device) const EXCLUDES(mu_);

  // The app reinstalled on that device: a new identity key, registration id and prekeys
  // (published in place of the old ones); its sessions and sender keys are gone, so its next
  // message to anyone is a prekey message under the new identity.
  base::Status Reinstall(std::uint16_t device) EXCLUDES(mu_);

  // ---- Sending: `plaintext` is already padded. ----
  // One-to-one ciphertext for `remote` (a device address; sessions are keyed by its Signal
  // address). Without a session the remote's bundle is fetched from the AccountBook first;
  // with `freshSession` a new session is built even when one exists.
  base::Result<Ciphertext> Encrypt(std::uint16_t device, const StanzaAddress& remote,
                                   std::span<const std::uint8_t> plaintext,
                                   bool freshSession = false) EXCLUDES(mu_);
  // The same with a session built first from `bundle` (what a sender does with the keys of a
  // retry receipt).
  base::Result<Ciphertext> EncryptWithBundle(std::uint16_t device, const StanzaAddress& remote,
                                             std::span<const std::uint8_t> plaintext,
                                             const PreKeyBundle& bundle) EXCLUDES(mu_);
  // The device forgets its session with `remote` (as after losing it): it cannot decrypt that
  // session's messages any more.
  base::Status DropSession(std::uint16_t device, const StanzaAddress& remote) EXCLUDES(mu_);
  // The device's public keys for a retry receipt: identity, signed prekey and one one-time
  // prekey it has not used (the last one, which a server fetch hands out last); none left: no
  // one-time prekey.
  base::Result<PreKeyBundle> OwnBundle(std::uint16_t device) const EXCLUDES(mu_);
  // The device's sender-key distribution for `group` (made on first use).
  base::Result<base::Bytes> SenderKeyDistribution(std::uint16_t device, const std::string& group)
      EXCLUDES(mu_);
  base::Result<base::Bytes> GroupEncrypt(std::uint16_t device, const std::string& group,
                                         std::span<const std::uint8_t> plaintext) EXCLUDES(mu_);
  // The session with `remote` was answered (SignalPeer::MarkAnswered): later messages are "msg".
  bool MarkAnswered(std::uint16_t device, const StanzaAddress& remote,
                    std::span<const std::uint8_t> baseKey = {}) EXCLUDES(mu_);
  bool HasSession(std::uint16_t device, const StanzaAddress& remote) const EXCLUDES(mu_);
  // The identity key the device holds for `remote` (none before a session with it).
  std::optional<CurveKey> RemoteIdentity(std::uint16_t device, const StanzaAddress& remote) const
      EXCLUDES(mu_);
  // True the first time for this device, group and receiving device (and again after the
  // device was reinstalled): its sender key must go along with its next group message.
  bool FirstInGroup(std::uint16_t device, const std::string& group, const StanzaAddress& remote)
      EXCLUDES(mu_);
  base::Result<base::Bytes> InnerSignalMessage(std::uint16_t device,
                                               std::span<const std::uint8_t> preKeyMessage) const
      EXCLUDES(mu_);

  // ---- Receiving what another device sent to one of this contact's devices. ----
  // Decrypts a "pkmsg" or "msg" from `from`, removes the padding and decodes the Message.
  base::Result<corvane::proto::Message> Decrypt(std::uint16_t device, const StanzaAddress& from,
                                                std::string_view encType,
                                                std::span<const std::uint8_t> ciphertext)
      EXCLUDES(mu_);
  base::Status ProcessSenderKeyDistribution(std::uint16_t device, const std::string& group,
                                            const StanzaAddress& sender,
                                            std::span<const std::uint8_t> distribution)
      EXCLUDES(mu_);
  base::Result<corvane::proto::Message> GroupDecrypt(std::uint16_t device, const std::string& group,
                                                     const StanzaAddress& sender,
                                                     std::span<const std::uint8_t> ciphertext)
      EXCLUDES(mu_);

 private:
  Contact(AccountBook& accounts, std::string phone, std::string lid, std::string pushName,
          std::vector<std::uint16_t> devices);
  // Makes (or remakes) a device and publishes its keys. REQUIRES: mu_ held, or no other thread
  // can see the contact yet.
  base::Status install(std::uint16_t device, std::optional<CurveKeyPair> identity, int preKeys)
      REQUIRES(mu_);
  SignalPeer* peer(std::uint16_t device) const REQUIRES(mu_);

  AccountBook& accounts_;
  const std::string phone_;
  const std::string lid_;
  const std::string pushName_;
  int preKeys_ = 10;
  mutable base::Mutex mu_;
  std::vector<std::uint16_t> deviceNumbers_ GUARDED_BY(mu_);
  std::map<std::uint16_t, std::unique_ptr<SignalPeer>> devices_ GUARDED_BY(mu_);
  // Device, group and receiving device's text: whom each device's sender keys went to.
  std::set<std::tuple<std::uint16_t, std::string, std::string>> distributed_ GUARDED_BY(mu_);
};

}  // namespace velkor::sim::wa
