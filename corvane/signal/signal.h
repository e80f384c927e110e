// The Signal Protocol as the client uses it: X3DH sessions from prekey bundles, the Double
// Ratchet session cipher, Sender Keys for groups and XEdDSA signatures. The protocol library's
// own C API stays inside this folder (library.h owns its one context, crypto_provider.h and
// store_bridge.h connect it to OpenSSL and to the ProtocolStore); the rest of the program sees
// only this header and xeddsa.h.
//
// Every operation reads and writes its state through a ProtocolStore (the device) with the
// StoreContext it is given, so a session cache or an open transaction attached to that context
// is honoured. Wire messages are the protocol's published version-3 format.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/keys/records.h"
#include "corvane/keys/store_context.h"
#include "corvane/signal/xeddsa.h"
#include "corvane/types/jid.h"
#include "corvane/util/keys.h"

namespace corvane::signal {

// The peer's identity key differs from the one stored for that address.
extern const base::Error kErrUntrustedIdentity;  // "untrusted identity"
// The message was already decrypted (its counter is behind the session's).
extern const base::Error kErrOldCounter;  // "received message with old counter"
// No sender key from that sender in that group has arrived.
extern const base::Error kErrNoSenderKey;  // "no sender key"
// A normal message arrived for an address without a session.
extern const base::Error kErrNoSession;  // "no session"
// The bytes are not a message of the protocol, or they fail their MAC.
extern const base::Error kErrInvalidMessage;  // "invalid message"

// Group sender keys are named by the group and the sending device.
struct SenderKeyName {
  std::string GroupID;
  SignalProtocolAddress Sender;
};

// The prekey of a stored record (the one-time prekeys and the signed prekey).
struct PreKeyRecord {
  std::uint32_t ID = 0;
  KeyPair Keys;
};

struct SignedPreKeyRecord {
  std::uint32_t ID = 0;
  KeyPair Keys;
  xeddsa::Signature Signature{};
};

// What the protocol reads and writes. Addresses are the text name ":" device; identity keys are
// the 32 public key bytes. Records are the protocol's serialized session and sender-key records.
// Errors returned here end the operation that called them and are passed to its caller as they
// are (so they should already say what failed).
class ProtocolStore {
 public:
  virtual ~ProtocolStore() = default;
  virtual KeyPair GetIdentityKeyPair() = 0;
  virtual std::uint32_t GetLocalRegistrationID() = 0;
  virtual base::Status SaveIdentity(const StoreContext& ctx, const std::string& address,
                                    const keys::Key& key) = 0;
  virtual base::Result<bool> IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                               const keys::Key& key) = 0;
  // nullopt when the prekey does not exist.
  virtual base::Result<std::optional<PreKeyRecord>> LoadPreKey(const StoreContext& ctx,
                                                               std::uint32_t id) = 0;
  virtual base::Status RemovePreKey(const StoreContext& ctx, std::uint32_t id) = 0;
  virtual std::optional<SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t id) = 0;
  // nullopt when there is no session yet (the protocol then starts from an empty record).
  virtual base::Result<std::optional<base::Bytes>> LoadSession(const StoreContext& ctx,
                                                               const std::string& address) = 0;
  virtual base::Status StoreSession(const StoreContext& ctx, const std::string& address,
                                    base::Bytes record) = 0;
  virtual base::Result<bool> ContainsSession(const StoreContext& ctx,
                                             const std::string& address) = 0;
  virtual base::Status StoreSenderKey(const StoreContext& ctx, const SenderKeyName& name,
                                      base::Bytes record) = 0;
  virtual base::Result<std::optional<base::Bytes>> LoadSenderKey(const StoreContext& ctx,
                                                                 const SenderKeyName& name) = 0;
};

// Holds the Signal library's process-wide lock while the returned guard lives. Every operation
// below takes it around its reads and writes of the store, so a store write made by one (outside
// a transaction) waits for the database's write lock with it held. Code that runs these
// operations inside a database transaction therefore takes it before the transaction begins:
// everywhere the order is this lock first, then the database's write lock. Recursive: the
// operations run inside take it again.
[[nodiscard]] std::unique_lock<std::recursive_mutex> LockLibrary();

// ---- keys and signatures ----
base::Result<KeyPair> GenerateKeyPair();
base::Result<xeddsa::Signature> Sign(const keys::Key& priv, std::span<const std::uint8_t> message);
bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// The key with the protocol's type byte (5) in front, as prekeys are signed and sent.
base::Bytes SerializePublicKey(const keys::Key& pub);

// ---- pairwise sessions ----
struct PreKeyBundle {
  std::uint32_t RegistrationID = 0;
  std::uint32_t DeviceID = 0;
  std::optional<std::uint32_t> PreKeyID;  // with PreKeyPub; absent when the peer ran out
  std::optional<keys::Key> PreKeyPub;
  std::uint32_t SignedPreKeyID = 0;
  keys::Key SignedPreKeyPub{};
  xeddsa::Signature SignedPreKeySignature{};
  keys::Key IdentityKey{};
};

// Builds and stores a session with `address` from its bundle. kErrUntrustedIdentity when the
// bundle's identity differs from the stored one; a bad signed-prekey signature is an error.
base::Status ProcessBundle(const StoreContext& ctx, ProtocolStore& store,
                           const SignalProtocolAddress& address, const PreKeyBundle& bundle);

enum class MessageType {
  kPreKey,  // "pkmsg": the peer has not yet answered on this session
  kNormal,  // "msg"
};

struct Ciphertext {
  MessageType Type = MessageType::kNormal;
  base::Bytes Data;
};

// Encrypts for the session with `address`; kErrNoSession when there is none.
base::Result<Ciphertext> Encrypt(const StoreContext& ctx, ProtocolStore& store,
                                 const SignalProtocolAddress& address,
                                 std::span<const std::uint8_t> plaintext);
// Decrypts a prekey message: the session is created and stored, the used one-time prekey
// removed.
base::Result<base::Bytes> DecryptPreKeyMessage(const StoreContext& ctx, ProtocolStore& store,
                                               const SignalProtocolAddress& address,
                                               std::span<const std::uint8_t> message);
// Decrypts a normal message; kErrOldCounter for one already decrypted.
base::Result<base::Bytes> DecryptMessage(const StoreContext& ctx, ProtocolStore& store,
                                         const SignalProtocolAddress& address,
                                         std::span<const std::uint8_t> message);

// ---- group sessions (sender keys) ----
// Creates (or reuses) the own sender key for the group and returns its distribution message.
base::Result<base::Bytes> CreateSenderKeyDistribution(const StoreContext& ctx,
                                                      ProtocolStore& store,
                                                      const SenderKeyName& name);
// Stores the sender key carried by a distribution message.
base::Status ProcessSenderKeyDistribution(const StoreContext& ctx, ProtocolStore& store,
                                          const SenderKeyName& name,
                                          std::span<const std::uint8_t> message);
base::Result<base::Bytes> GroupEncrypt(const StoreContext& ctx, ProtocolStore& store,
                                       const SenderKeyName& name,
                                       std::span<const std::uint8_t> plaintext);
// kErrNoSenderKey when the sender's key has not arrived.
base::Result<base::Bytes> GroupDecrypt(const StoreContext& ctx, ProtocolStore& store,
                                       const SenderKeyName& name,
                                       std::span<const std::uint8_t> message);

// ---- stored records ----
// Whether the bytes are a session record / sender-key record the protocol can read.
base::Status CheckSessionRecord(std::span<const std::uint8_t> record);
base::Status CheckSenderKeyRecord(std::span<const std::uint8_t> record);

}  // namespace corvane::signal
