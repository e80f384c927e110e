// One Signal Protocol participant of the stand-in: a device's identity, registration id, signed
// prekey and one-time prekeys, its sessions, the identities it has met and its sender keys, all
// in memory, driven through libsignal-protocol-c with the stand-in's own store callbacks and
// its OpenSSL crypto provider. The stand-in's contacts and the owner's phone each hold one per
// device to encrypt to the client (and to decrypt what the client sends them).
//
// Not safe for concurrent use: one caller at a time (Contact serialises its devices).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/accounts.h"
#include "sim/wa/stanza.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa {

// A device's name in the Signal stores: the address's user, with "_" and the agent appended
// when the server implies one (so device 3 of LID user 55 is {"55_1", 3}).
struct SignalAddress {
  std::string name;
  std::int32_t device = 0;
  auto operator<=>(const SignalAddress&) const = default;
};
SignalAddress SignalAddressOf(const StanzaAddress& address);

// The `enc` types of the two one-to-one ciphertexts and of a group one.
inline constexpr std::string_view kEncPreKey = "pkmsg";
inline constexpr std::string_view kEncNormal = "msg";
inline constexpr std::string_view kEncGroup = "skmsg";

// Errors the peer reports by identity; other library failures are wrapped texts with the code.
extern const base::Error kErrSignalNoSession;        // "no signal session established"
extern const base::Error kErrSignalOldCounter;       // "received message with old counter"
extern const base::Error kErrSignalUntrusted;        // "untrusted identity"
extern const base::Error kErrSignalInvalidMessage;   // "invalid message"
extern const base::Error kErrSignalNoSenderKey;      // "no sender key"
extern const base::Error kErrSignalUnknownEncType;   // "unknown ciphertext type"

struct Ciphertext {
  std::string type;   // kEncPreKey or kEncNormal
  base::Bytes bytes;  // the serialised message
  // For a prekey message: the session's base key (33 bytes), which names the session whose
  // pending prekey flag MarkAnswered may clear.
  base::Bytes baseKey;
};

class SignalPeer {
 public:
  // A new device: `identity` (a fresh pair when absent), a random registration id, signed prekey
  // 1 signed with the identity, and one-time prekeys 1..`preKeyCount`.
  static base::Result<std::unique_ptr<SignalPeer>> Create(
      int preKeyCount, std::optional<CurveKeyPair> identity = std::nullopt);
  ~SignalPeer();
  SignalPeer(const SignalPeer&) = delete;
  SignalPeer& operator=(const SignalPeer&) = delete;

  // The public side, as the device uploads it to the server.
  const CurveKey& IdentityKey() const { return identity_.pub; }
  std::uint32_t RegistrationId() const { return registrationId_; }
  const SignedPreKey& SignedPreKeyPublic() const { return signedPreKey_; }
  // The one-time prekeys not yet used by a prekey message.
  std::vector<OneTimePreKey> PreKeysPublic() const;

  bool HasSession(const SignalAddress& remote) const;
  void DeleteSession(const SignalAddress& remote);
  // The identity key last seen from `remote` (none before a session with it).
  std::optional<CurveKey> RemoteIdentity(const SignalAddress& remote) const;

  // Builds a session with `remote` from its bundle (replacing the current one, which the record
  // keeps as an older state). Fails when the signature of the signed prekey does not verify.
  base::Status ProcessBundle(const SignalAddress& remote, const PreKeyBundle& bundle);
  // Encrypts for `remote`: a prekey message while the session has not been answered, else a
  // normal one. kErrSignalNoSession without a session.
  base::Result<Ciphertext> Encrypt(const SignalAddress& remote,
                                   std::span<const std::uint8_t> plaintext);
  // Marks the session with `remote` as answered, as a reply on it would: later messages are
  // normal ones continuing the same chain. With a non-empty `baseKey` only the session that
  // sent that prekey message is touched. Returns whether a pending flag was cleared.
  bool MarkAnswered(const SignalAddress& remote, std::span<const std::uint8_t> baseKey = {});
  // Decrypts a "pkmsg" (creating the session, using up the one-time prekey) or a "msg".
  // kErrSignalOldCounter for a message already decrypted, kErrSignalNoSession, kErrSignalUntrusted
  // never (every identity is trusted and remembered), kErrSignalInvalidMessage for a bad MAC or
  // malformed bytes, kErrSignalUnknownEncType for any other type.
  base::Result<base::Bytes> Decrypt(const SignalAddress& remote, std::string_view type,
                                    std::span<const std::uint8_t> ciphertext);

  // The serialised sender-key distribution message of the own sender key for `group`, made on
  // first use; `self` names the own key.
  base::Result<base::Bytes> SenderKeyDistribution(const std::string& group,
                                                  const SignalAddress& self);
  // The group ciphertext ("skmsg") under the own sender key (made on first use).
  base::Result<base::Bytes> GroupEncrypt(const std::string& group, const SignalAddress& self,
                                         std::span<const std::uint8_t> plaintext);
  base::Status ProcessSenderKeyDistribution(const std::string& group, const SignalAddress& sender,
                                            std::span<const std::uint8_t> distribution);
  // kErrSignalNoSenderKey before the sender's distribution message; kErrSignalOldCounter for a
  // message already decrypted.
  base::Result<base::Bytes> GroupDecrypt(const std::string& group, const SignalAddress& sender,
                                         std::span<const std::uint8_t> ciphertext);

  // The normal message inside a serialised prekey message.
  base::Result<base::Bytes> InnerSignalMessage(std::span<const std::uint8_t> preKeyMessage) const;

 private:
  struct Context;
  using SenderKeyName = std::tuple<std::string, std::string, std::int32_t>;  // group, name, device
  friend struct SignalStoreCallbacks;

  SignalPeer();
  base::Status init(int preKeyCount, std::optional<CurveKeyPair> identity);

  std::unique_ptr<Context> ctx_;
  CurveKeyPair identity_;
  std::uint32_t registrationId_ = 0;
  SignedPreKey signedPreKey_;
  std::map<std::uint32_t, CurveKey> preKeyPublics_;  // the unused one-time prekeys

  // The store, as the library serialises its records.
  std::map<SignalAddress, base::Bytes> sessions_;
  std::map<SignalAddress, base::Bytes> identities_;  // 33-byte public keys
  std::map<std::uint32_t, base::Bytes> preKeys_;
  std::map<std::uint32_t, base::Bytes> signedPreKeys_;
  std::map<SenderKeyName, base::Bytes> senderKeys_;
};

}  // namespace velkor::sim::wa
