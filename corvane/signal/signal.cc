/*
 * Wraps the Signal Protocol C library in operations that read and write their state through a
 * ProtocolStore. Each session or group operation builds a StoreBridge over the caller's context
 * and store, makes a library store context from it, parses or builds the library's objects, and
 * copies the result out before those objects are released. State changes reach the store through
 * the bridge's callbacks during the library call, so success means they have been written to
 * whatever the context directs them to. A failed callback leaves its error in the bridge, where
 * libraryError looks before it translates the library's return code. The record checks at the end
 * use the library context alone and touch no store.
 */
#include "corvane/signal/signal.h"

#include <memory>

extern "C" {
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/sender_key_record.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
}

#include "corvane/signal/library.h"
#include "corvane/signal/store_bridge.h"
#include "corvane/signal/xeddsa.h"

namespace corvane::signal {

// Callers compare against these with Is, so the returned error must be the sentinel itself or wrap
// it. The texts are asserted or shown to users of the client as they stand, so a change here is
// visible outside.
const base::Error kErrUntrustedIdentity = base::Error::Sentinel("untrusted identity");
const base::Error kErrOldCounter = base::Error::Sentinel("received message with old counter");
const base::Error kErrNoSenderKey = base::Error::Sentinel("no sender key");
const base::Error kErrNoSession = base::Error::Sentinel("no session");
const base::Error kErrInvalidMessage = base::Error::Sentinel("invalid message");

namespace {

// Which cipher a failed call used: a missing session means kErrNoSession for the pairwise
// cipher and kErrNoSenderKey for the group cipher.
enum class Cipher { kPairwise, kGroup };

// The error of a failed library call: a store error first (it says what failed), then the
// library's own codes, with the fixed values the client reacts to.
base::Error libraryError(int rc, const StoreBridge& o, std::string_view what,
                         Cipher cipher = Cipher::kPairwise) {
  // Returned without the `what` prefix, because the store's own text should already say what
  // failed. If StoreSession fails during an encryption, the caller gets that error and not "failed
  // to encrypt message" with a library code.
  if (o.err) return *o.err;
  switch (rc) {
    case SG_ERR_DUPLICATE_MESSAGE: return kErrOldCounter;
    case SG_ERR_UNTRUSTED_IDENTITY: return kErrUntrustedIdentity;
    // The library has one code for both cases, so group callers must pass Cipher::kGroup. With the
    // default, a missing sender key would come back as kErrNoSession and the caller would react to
    // the wrong thing.
    case SG_ERR_NO_SESSION: return cipher == Cipher::kGroup ? kErrNoSenderKey : kErrNoSession;
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_MAC:
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
      // Wrapping keeps kErrInvalidMessage as the cause while the text names the step and the code,
      // in the shape "failed to parse message: invalid message (code N)".
      return base::Wrapf(kErrInvalidMessage, "{}: {} (code {})", what, kErrInvalidMessage, rc);
    case SG_ERR_INVALID_KEY_ID:
      return base::Errorf("{}: unknown prekey id", what);
    case SG_ERR_INVALID_KEY:
      return base::Errorf("{}: invalid key", what);
    case SG_ERR_NOMEM:
      return base::Errorf("{}: out of memory", what);
    default:
      return base::Errorf("{}: Signal Protocol error {}", what, rc);
  }
}

// Owns a copy of the name and the library's view of it. The order of the members matters: `name`
// is initialized first because `raw` takes its pointer and length. The struct must not be copied
// or moved, since `raw` would still point into the old object, and it has to outlive any builder
// or cipher given `&raw`.
struct Address {
  explicit Address(const SignalProtocolAddress& a)
      : name(a.Name), raw{name.data(), name.size(), static_cast<int32_t>(a.DeviceID)} {}
  std::string name;
  signal_protocol_address raw;
};

// The same arrangement for sender keys: `raw` points into `group` and `sender`, so it is filled in
// the constructor body once both strings exist. Copying or moving the object would leave those
// pointers behind.
struct KeyName {
  explicit KeyName(const SenderKeyName& n) : group(n.GroupID), sender(n.Sender.Name) {
    raw.group_id = group.data();
    raw.group_id_len = group.size();
    raw.sender = {sender.data(), sender.size(), static_cast<int32_t>(n.Sender.DeviceID)};
  }
  std::string group;
  std::string sender;
  signal_protocol_sender_key_name raw{};
};

struct SessionCipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
struct GroupCipherFree {
  void operator()(group_cipher* c) const { group_cipher_free(c); }
};

// The library's cipher keeps the `sc` and `address` pointers and does not copy what they point to.
// Callers therefore declare the store context and the Address before the cipher, so that reverse
// destruction frees the cipher first.
base::Result<std::unique_ptr<session_cipher, SessionCipherFree>> sessionCipher(
    signal_protocol_store_context* sc, const signal_protocol_address* address) {
  session_cipher* raw = nullptr;
  if (session_cipher_create(&raw, sc, address, LibraryContext()) != 0) {
    return base::Failf("failed to create session cipher");
  }
  return std::unique_ptr<session_cipher, SessionCipherFree>(raw);
}

// Group counterpart of sessionCipher, with the same lifetime rule: the KeyName behind `name` and
// the store context must outlive the returned cipher.
base::Result<std::unique_ptr<group_cipher, GroupCipherFree>> groupCipher(
    signal_protocol_store_context* sc, const signal_protocol_sender_key_name* name) {
  group_cipher* raw = nullptr;
  if (group_cipher_create(&raw, sc, name, LibraryContext()) != 0) {
    return base::Failf("failed to create group cipher");
  }
  return std::unique_ptr<group_cipher, GroupCipherFree>(raw);
}

}  // namespace

// ---- keys and signatures ----

base::Result<KeyPair> GenerateKeyPair() { return keys::NewKeyPair(); }

// The message is signed exactly as given. For a prekey the caller has to pass the output of
// SerializePublicKey, because the signature covers the type byte as well as the key.
base::Result<xeddsa::Signature> Sign(const keys::Key& priv,
                                     std::span<const std::uint8_t> message) {
  return xeddsa::Sign(priv, message);
}

bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  return xeddsa::Verify(pub, message, signature);
}

// A 32-byte key gives 33 bytes: the type byte 5, then the key unchanged.
base::Bytes SerializePublicKey(const keys::Key& pub) {
  base::Bytes out;
  out.reserve(1 + pub.size());
  out.push_back(kDjbType);
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

// ---- pairwise sessions ----

base::Status ProcessBundle(const StoreContext& ctx, ProtocolStore& store,
                           const SignalProtocolAddress& address, const PreKeyBundle& bundle) {
  // Declared before `sc` so that it is destroyed after it: the store callbacks use this object,
  // and its `err` is read again once the library call has returned.
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);

  // Both keys are decoded before the library processes anything, so a malformed key is reported
  // with the peer's address. It also narrows what SG_ERR_INVALID_KEY can mean further down.
  auto identity = publicKey(bundle.IdentityKey);
  auto signedPre = publicKey(bundle.SignedPreKeyPub);
  if (!identity || !signedPre) return base::Failf("prekey bundle of {} has an invalid key", address.String());
  Ref<ec_public_key> preKey;
  // The one-time prekey is optional. Without it `preKey` stays null, which tells the library to
  // run the key agreement without one; the id 0 passed in its place is then not used.
  if (bundle.PreKeyPub) {
    auto pk = publicKey(*bundle.PreKeyPub);
    if (!pk) return base::Failf("prekey bundle of {} has an invalid key", address.String());
    preKey = std::move(*pk);
  }
  session_pre_key_bundle* rawBundle = nullptr;
  if (session_pre_key_bundle_create(
          &rawBundle, bundle.RegistrationID, static_cast<int>(bundle.DeviceID),
          bundle.PreKeyID.value_or(0), preKey.get(), bundle.SignedPreKeyID, signedPre->get(),
          bundle.SignedPreKeySignature.data(), bundle.SignedPreKeySignature.size(),
          identity->get()) != 0) {
    return base::Failf("failed to build prekey bundle of {}", address.String());
  }
  Ref<session_pre_key_bundle> b(rawBundle);

  session_builder* builder = nullptr;
  if (session_builder_create(&builder, sc->get(), &addr.raw, LibraryContext()) != 0) {
    return base::Failf("failed to create session builder");
  }
  int rc = session_builder_process_pre_key_bundle(builder, b.get());
  // Freed before `rc` is examined, so each return below is free of cleanup.
  session_builder_free(builder);
  // The bundle's keys have already been decoded, so this code now points to the signed prekey's
  // signature. The test on `o.err` lets a store failure that surfaced under the same code go to
  // libraryError and keep its own text.
  if (rc == SG_ERR_INVALID_KEY && !o.err) {
    return base::Failf("prekey bundle of {} has an invalid signed prekey signature",
                       address.String());
  }
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to process prekey bundle"));
  return {};
}

base::Result<Ciphertext> Encrypt(const StoreContext& ctx, ProtocolStore& store,
                                 const SignalProtocolAddress& address,
                                 std::span<const std::uint8_t> plaintext) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);
  // An address without a session would be encrypted by the library with an empty state.
  auto has = store.LoadSession(ctx, address.String());
  if (!has) return base::Fail(has.error());
  // An empty stored record counts as no session, just like a missing one.
  if (!*has || (*has)->empty()) return base::Fail(kErrNoSession);
  auto cipher = sessionCipher(sc->get(), &addr.raw);
  if (!cipher) return base::Fail(cipher.error());
  ciphertext_message* raw = nullptr;
  // Encrypting advances the sending chain and stores the session before returning. A second call
  // with the same plaintext therefore gives a different message, and a result that is never sent
  // still uses up a counter.
  int rc = session_cipher_encrypt(cipher->get(), dataOrEmpty(plaintext), plaintext.size(), &raw);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to encrypt message"));
  Ref<ciphertext_message> msg(raw);
  Ciphertext out;
  // The library picks the type: it stays a prekey message until a reply from the peer has been
  // decrypted on this session.
  out.Type = ciphertext_message_get_type(msg.get()) == CIPHERTEXT_PREKEY_TYPE
                 ? MessageType::kPreKey
                 : MessageType::kNormal;
  // The serialized buffer belongs to `msg`, so the bytes are taken while `msg` is alive.
  out.Data = bytesOf(ciphertext_message_get_serialized(msg.get()));
  return out;
}

base::Result<base::Bytes> DecryptPreKeyMessage(const StoreContext& ctx, ProtocolStore& store,
                                               const SignalProtocolAddress& address,
                                               std::span<const std::uint8_t> message) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);
  pre_key_signal_message* rawMsg = nullptr;
  int rc = pre_key_signal_message_deserialize(&rawMsg, dataOrEmpty(message), message.size(),
                                              LibraryContext());
  // Parsing does not touch the store, so this error comes from the library's code, for example
  // kErrInvalidMessage for bytes that are not a prekey message.
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to parse prekey message"));
  Ref<pre_key_signal_message> msg(rawMsg);
  auto cipher = sessionCipher(sc->get(), &addr.raw);
  if (!cipher) return base::Fail(cipher.error());
  signal_buffer* rawPlain = nullptr;
  rc = session_cipher_decrypt_pre_key_signal_message(cipher->get(), msg.get(), nullptr, &rawPlain);
  // Takes ownership before `rc` is checked, so the buffer is released on the error path too.
  // Plaintext is handed out only when `rc` is 0, which means that failing to store the new session
  // also fails the decryption.
  Buffer plain(rawPlain);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to decrypt prekey message"));
  return bytesOf(plain.get());
}

// Unlike DecryptPreKeyMessage, this cannot create a session. Bytes that do not parse fail first,
// whether or not a session exists; a well-formed message from an unknown address ends as
// kErrNoSession.
base::Result<base::Bytes> DecryptMessage(const StoreContext& ctx, ProtocolStore& store,
                                         const SignalProtocolAddress& address,
                                         std::span<const std::uint8_t> message) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);
  signal_message* rawMsg = nullptr;
  int rc = signal_message_deserialize(&rawMsg, dataOrEmpty(message), message.size(),
                                      LibraryContext());
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to parse message"));
  Ref<signal_message> msg(rawMsg);
  auto cipher = sessionCipher(sc->get(), &addr.raw);
  if (!cipher) return base::Fail(cipher.error());
  signal_buffer* rawPlain = nullptr;
  rc = session_cipher_decrypt_signal_message(cipher->get(), msg.get(), nullptr, &rawPlain);
  Buffer plain(rawPlain);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to decrypt message"));
  return bytesOf(plain.get());
}

// ---- group sessions ----

base::Result<base::Bytes> CreateSenderKeyDistribution(const StoreContext& ctx,
                                                      ProtocolStore& store,
                                                      const SenderKeyName& name) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  group_session_builder* builder = nullptr;
  if (group_session_builder_create(&builder, sc->get(), LibraryContext()) != 0) {
    return base::Failf("failed to create group session builder");
  }
  sender_key_distribution_message* raw = nullptr;
  // The library makes a new key only if the record for this name is empty. The distribution
  // message carries the chain's current position, so its receiver can read messages from that
  // point on but none sent before it.
  int rc = group_session_builder_create_session(builder, &raw, &kn.raw);
  group_session_builder_free(builder);
  if (rc != 0) {
    return base::Fail(libraryError(rc, o, "failed to create sender key", Cipher::kGroup));
  }
  Ref<sender_key_distribution_message> msg(raw);
  // The library's message structs begin with a ciphertext_message, which is what makes this cast
  // valid.
  return bytesOf(
      ciphertext_message_get_serialized(reinterpret_cast<const ciphertext_message*>(msg.get())));
}

// The distribution message itself names neither group nor sender. `name` alone decides where the
// key is stored, so it must be the same name later given to GroupDecrypt.
base::Status ProcessSenderKeyDistribution(const StoreContext& ctx, ProtocolStore& store,
                                          const SenderKeyName& name,
                                          std::span<const std::uint8_t> message) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  sender_key_distribution_message* raw = nullptr;
  int rc = sender_key_distribution_message_deserialize(&raw, dataOrEmpty(message), message.size(),
                                                       LibraryContext());
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to parse sender key distribution message"));
  Ref<sender_key_distribution_message> msg(raw);
  group_session_builder* builder = nullptr;
  if (group_session_builder_create(&builder, sc->get(), LibraryContext()) != 0) {
    return base::Failf("failed to create group session builder");
  }
  rc = group_session_builder_process_session(builder, &kn.raw, msg.get());
  group_session_builder_free(builder);
  if (rc != 0) {
    return base::Fail(libraryError(rc, o, "failed to process sender key", Cipher::kGroup));
  }
  return {};
}

// There is no lookup beforehand as in Encrypt. Without an own sender key the call fails with
// kErrNoSenderKey, so CreateSenderKeyDistribution has to come first.
base::Result<base::Bytes> GroupEncrypt(const StoreContext& ctx, ProtocolStore& store,
                                       const SenderKeyName& name,
                                       std::span<const std::uint8_t> plaintext) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  auto cipher = groupCipher(sc->get(), &kn.raw);
  if (!cipher) return base::Fail(cipher.error());
  ciphertext_message* raw = nullptr;
  int rc = group_cipher_encrypt(cipher->get(), dataOrEmpty(plaintext), plaintext.size(), &raw);
  if (rc != 0) {
    return base::Fail(libraryError(rc, o, "failed to encrypt group message", Cipher::kGroup));
  }
  Ref<ciphertext_message> msg(raw);
  return bytesOf(ciphertext_message_get_serialized(msg.get()));
}

base::Result<base::Bytes> GroupDecrypt(const StoreContext& ctx, ProtocolStore& store,
                                       const SenderKeyName& name,
                                       std::span<const std::uint8_t> message) {
  StoreBridge o{&ctx, &store, std::nullopt};
  auto sc = NewStoreContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  sender_key_message* rawMsg = nullptr;
  int rc = sender_key_message_deserialize(&rawMsg, dataOrEmpty(message), message.size(),
                                          LibraryContext());
  if (rc != 0) {
    return base::Fail(libraryError(rc, o, "failed to parse group message", Cipher::kGroup));
  }
  Ref<sender_key_message> msg(rawMsg);
  auto cipher = groupCipher(sc->get(), &kn.raw);
  if (!cipher) return base::Fail(cipher.error());
  signal_buffer* rawPlain = nullptr;
  // A successful call moves the stored chain forward, so decrypting the same message again gives
  // kErrOldCounter.
  rc = group_cipher_decrypt(cipher->get(), msg.get(), nullptr, &rawPlain);
  Buffer plain(rawPlain);
  if (rc != 0) {
    return base::Fail(libraryError(rc, o, "failed to decrypt group message", Cipher::kGroup));
  }
  return bytesOf(plain.get());
}

// ---- stored records ----

base::Status CheckSessionRecord(std::span<const std::uint8_t> record) {
  signal_context* g = LibraryContext();
  // No store context is created here that could report a failed library setup, so the context is
  // checked directly.
  if (g == nullptr) return base::Failf("failed to set up the Signal Protocol library");
  session_record* raw = nullptr;
  int rc = session_record_deserialize(&raw, dataOrEmpty(record), record.size(), g);
  if (rc != 0) return base::Failf("malformed session record (code {})", rc);
  // The record is parsed only to learn whether it can be, so its single reference is dropped at
  // once.
  signal_type_unref(reinterpret_cast<signal_type_base*>(raw));
  return {};
}

// Works like CheckSessionRecord. The error carries the library's code but wraps none of the
// sentinels, so callers can only tell success from failure.
base::Status CheckSenderKeyRecord(std::span<const std::uint8_t> record) {
  signal_context* g = LibraryContext();
  if (g == nullptr) return base::Failf("failed to set up the Signal Protocol library");
  sender_key_record* raw = nullptr;
  int rc = sender_key_record_deserialize(&raw, dataOrEmpty(record), record.size(), g);
  if (rc != 0) return base::Failf("malformed sender key record (code {})", rc);
  signal_type_unref(reinterpret_cast<signal_type_base*>(raw));
  return {};
}

}  // namespace corvane::signal
