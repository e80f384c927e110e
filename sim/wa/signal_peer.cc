/*
 * Runs one Signal device on libsignal-protocol-c, keeping its sessions, prekeys, identities and
 * sender keys as serialised records in the peer's own maps. `init` connects the library to these
 * maps through callbacks and then makes the keys, so it must succeed before anything else is
 * called. ProcessBundle or an incoming prekey message sets up a session, which Encrypt and Decrypt
 * then advance; the library loads and stores the records itself during those calls. Groups work
 * likewise: a sender key is made or processed first, then used. Nothing here locks the maps, so
 * calls on one peer must not overlap.
 */
#include "sim/wa/signal_peer.h"

#include <algorithm>

#include <fmt/format.h>

#include <curve.h>
#include <group_cipher.h>
#include <group_session_builder.h>
#include <key_helper.h>
#include <protocol.h>
#include <ratchet.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <session_record.h>
#include <session_state.h>
#include <signal_protocol.h>

#include "base/time.h"
#include "sim/wa/signal_crypto.h"

namespace velkor::sim::wa {

// These are the failures callers tell apart. signalError wraps four of them around library codes;
// the missing sender key and the unknown type are raised by the methods themselves.
const base::Error kErrSignalNoSession = base::Error::Sentinel("no signal session established");
const base::Error kErrSignalOldCounter =
    base::Error::Sentinel("received message with old counter");
const base::Error kErrSignalUntrusted = base::Error::Sentinel("untrusted identity");
const base::Error kErrSignalInvalidMessage = base::Error::Sentinel("invalid message");
const base::Error kErrSignalNoSenderKey = base::Error::Sentinel("no sender key");
const base::Error kErrSignalUnknownEncType = base::Error::Sentinel("unknown ciphertext type");

namespace {

// Type byte in front of a serialised public key. A 32-byte Curve25519 key therefore takes 33 bytes
// in the library's form, and the code converts between the two by adding or skipping this byte.
constexpr std::uint8_t kDjbKeyType = 0x05;
// Id of the one signed prekey a peer makes. The stored record and the published key must share it,
// since a sender names the key by this id and the library looks the record up by it.
constexpr std::uint32_t kSignedPreKeyId = 1;

// Owners of the library's reference-counted objects and buffers.
template <class T>
struct Unref {
  // The cast holds because the library's reference-counted types start with a signal_type_base.
  // Releasing drops one reference; the object lives on while the library holds another.
  void operator()(T* p) const {
    if (p != nullptr) signal_type_unref(reinterpret_cast<signal_type_base*>(p));
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;
// A signal_buffer has no reference count, so it needs its own deleter; passing one to
// signal_type_unref would corrupt memory.
struct BufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};
using Buffer = std::unique_ptr<signal_buffer, BufferFree>;

// Copies the bytes and leaves ownership where it was. A buffer the caller owns must still be
// freed, usually by a Buffer around it, while one borrowed from a message must not be. Null gives
// empty bytes.
base::Bytes bytesOf(signal_buffer* b) {
  if (b == nullptr) return {};
  const std::uint8_t* d = signal_buffer_data(b);
  return base::Bytes(d, d + signal_buffer_len(b));
}

// Makes a copy the receiver must free, or null when memory runs out. The store callbacks pass it
// to the library, which takes it over.
signal_buffer* bufferOf(std::span<const std::uint8_t> b) {
  return signal_buffer_create(b.data(), b.size());
}

// The library's codes as the errors callers tell apart.
base::Error signalError(int rc, std::string_view what) {
  switch (rc) {
    case SG_ERR_DUPLICATE_MESSAGE: return base::Error::Wrap(kErrSignalOldCounter, what);
    case SG_ERR_NO_SESSION: return base::Error::Wrap(kErrSignalNoSession, what);
    case SG_ERR_UNTRUSTED_IDENTITY: return base::Error::Wrap(kErrSignalUntrusted, what);
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_MAC:
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
    case SG_ERR_INVALID_KEY:
    case SG_ERR_INVALID_KEY_ID:
      // Many codes share one sentinel, so the number is kept in the text. SG_ERR_INVALID_KEY_ID is
      // also what the prekey callbacks return for an unknown id, so a message naming a missing
      // prekey can end up here.
      return base::Error::WrapText(kErrSignalInvalidMessage,
                                   fmt::format("{}: invalid message ({})", what, rc));
    default: return base::Errorf("{}: signal error {}", what, rc);
  }
}

// The result points into `a.name` and copies nothing, so `a` must outlive it and keep its name
// unchanged. A temporary here would leave a dangling pointer.
signal_protocol_address addressOf(const SignalAddress& a) {
  return {.name = a.name.data(), .name_len = a.name.size(), .device_id = a.device};
}

// Takes the length from the struct, not from a terminator, and owns its copy, so it can serve as a
// map key after the library's address is gone.
SignalAddress fromAddress(const signal_protocol_address* a) {
  return {.name = std::string(a->name, a->name_len), .device = a->device_id};
}

base::Bytes serialisedPublic(const CurveKey& key) {
  // Sized at once: growing a one-byte vector trips GCC 12's -Warray-bounds at -O3.
  base::Bytes out(1 + key.size());
  out[0] = kDjbKeyType;
  std::copy(key.begin(), key.end(), out.begin() + 1);
  return out;
}

// The library accepts keys only with the type byte, so the raw key is serialised first. On success
// the Ref owns the new key's single reference.
base::Result<Ref<ec_public_key>> decodePublic(const CurveKey& key, signal_context* ctx) {
  const base::Bytes s = serialisedPublic(key);
  ec_public_key* k = nullptr;
  if (int rc = curve_decode_point(&k, s.data(), s.size(), ctx); rc != 0) {
    return base::Fail(signalError(rc, "decode public key"));
  }
  return Ref<ec_public_key>(k);
}

base::Result<CurveKey> curveKeyOf(const ec_public_key* key) {
  signal_buffer* raw = nullptr;
  if (int rc = ec_public_key_serialize(&raw, key); rc != 0) {
    return base::Fail(signalError(rc, "serialise public key"));
  }
  Buffer b(raw);
  // The length is checked before the fixed-size copy below, which would otherwise read past a
  // shorter buffer.
  if (signal_buffer_len(b.get()) != kCurveKeySize + 1) return base::Failf("signal: odd key size");
  CurveKey out;
  std::copy_n(signal_buffer_data(b.get()) + 1, kCurveKeySize, out.begin());
  return out;
}

}  // namespace

SignalAddress SignalAddressOf(const StanzaAddress& address) {
  // A non-zero agent becomes part of the name, so the same user under two agents has separate
  // sessions. User "123", agent 1, device 4 gives name "123_1", device 4; with agent 0 the name is
  // just "123".
  const std::uint8_t agent = address.actualAgent();
  return {.name = agent == 0 ? address.user : address.user + "_" + std::to_string(agent),
          .device = address.device};
}

struct SignalPeer::Context {
  signal_context* global = nullptr;
  signal_protocol_store_context* store = nullptr;
  // The store context was created from the global one, so it goes first. Either may still be null
  // when `init` stopped early.
  ~Context() {
    if (store != nullptr) signal_protocol_store_context_destroy(store);
    if (global != nullptr) signal_context_destroy(global);
  }
};

// The store callbacks; user_data is the SignalPeer. They return the library's conventions:
// 1 or 0 for found and contained, 0 for success, negative codes for failures.
struct SignalStoreCallbacks {
  // The pointer is the `this` that `init` registered, so a peer must stay at one address for as
  // long as the library contexts exist.
  static SignalPeer& peer(void* p) { return *static_cast<SignalPeer*>(p); }

  static int loadSession(signal_buffer** record, signal_buffer** userRecord,
                         const signal_protocol_address* a, void* p) {
    *userRecord = nullptr;
    auto& m = peer(p).sessions_;
    auto it = m.find(fromAddress(a));
    // A missing session is an ordinary answer, 0, and not an error: the library then starts from a
    // fresh record. A missing prekey, by contrast, is a failure.
    if (it == m.end()) return 0;
    *record = bufferOf(it->second);
    return *record != nullptr ? 1 : SG_ERR_NOMEM;
  }
  static int subDeviceSessions(signal_int_list** sessions, const char* name, std::size_t len,
                               void* p) {
    signal_int_list* list = signal_int_list_alloc();
    if (list == nullptr) return SG_ERR_NOMEM;
    const std::string n(name, len);
    int count = 0;
    for (const auto& [a, record] : peer(p).sessions_) {
      // Device 0 is the primary device and not a sub-device, so it is skipped. With sessions for
      // devices 0, 2 and 5 under one name, the list holds 2 and 5 and the count is 2.
      if (a.name == n && a.device != 0) {
        signal_int_list_push_back(list, a.device);
        ++count;
      }
    }
    *sessions = list;
    return count;
  }
  // Called after each step that moves a session forward; the new record replaces the old one. The
  // unnamed arguments are the library's optional user record, which is not kept, and loadSession
  // accordingly answers null for it.
  static int storeSession(const signal_protocol_address* a, std::uint8_t* record, std::size_t len,
                          std::uint8_t*, std::size_t, void* p) {
    peer(p).sessions_[fromAddress(a)] = base::Bytes(record, record + len);
    return 0;
  }
  static int containsSession(const signal_protocol_address* a, void* p) {
    return peer(p).sessions_.contains(fromAddress(a)) ? 1 : 0;
  }
  static int deleteSession(const signal_protocol_address* a, void* p) {
    return peer(p).sessions_.erase(fromAddress(a)) > 0 ? 1 : 0;
  }
  static int deleteAllSessions(const char* name, std::size_t len, void* p) {
    const std::string n(name, len);
    // The library expects the number of sessions removed, which erase_if returns; 0 means the name
    // had none.
    return static_cast<int>(
        std::erase_if(peer(p).sessions_, [&](const auto& e) { return e.first.name == n; }));
  }

  static int loadPreKey(signal_buffer** record, std::uint32_t id, void* p) {
    auto& m = peer(p).preKeys_;
    auto it = m.find(id);
    if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
    *record = bufferOf(it->second);
    return *record != nullptr ? 0 : SG_ERR_NOMEM;
  }
  static int storePreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void* p) {
    peer(p).preKeys_[id] = base::Bytes(record, record + len);
    return 0;
  }
  static int containsPreKey(std::uint32_t id, void* p) {
    return peer(p).preKeys_.contains(id) ? 1 : 0;
  }
  // Called once a one-time prekey has been used. Dropping the public half too keeps PreKeysPublic
  // from offering a key whose private half is gone. An unknown id still counts as success.
  static int removePreKey(std::uint32_t id, void* p) {
    peer(p).preKeys_.erase(id);
    peer(p).preKeyPublics_.erase(id);
    return 0;
  }

  static int loadSignedPreKey(signal_buffer** record, std::uint32_t id, void* p) {
    auto& m = peer(p).signedPreKeys_;
    auto it = m.find(id);
    if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
    *record = bufferOf(it->second);
    return *record != nullptr ? 0 : SG_ERR_NOMEM;
  }
  static int storeSignedPreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void* p) {
    peer(p).signedPreKeys_[id] = base::Bytes(record, record + len);
    return 0;
  }
  static int containsSignedPreKey(std::uint32_t id, void* p) {
    return peer(p).signedPreKeys_.contains(id) ? 1 : 0;
  }
  static int removeSignedPreKey(std::uint32_t id, void* p) {
    peer(p).signedPreKeys_.erase(id);
    return 0;
  }

  // The two halves differ in form: the public key carries the type byte, the private key is the
  // bare bytes.
  static int identityKeyPair(signal_buffer** pub, signal_buffer** priv, void* p) {
    const CurveKeyPair& k = peer(p).identity_;
    *pub = bufferOf(serialisedPublic(k.pub));
    *priv = bufferOf(k.priv);
    return *pub != nullptr && *priv != nullptr ? 0 : SG_ERR_NOMEM;
  }
  static int registrationId(void* p, std::uint32_t* id) {
    *id = peer(p).registrationId_;
    return 0;
  }
  static int saveIdentity(const signal_protocol_address* a, std::uint8_t* key, std::size_t len,
                          void* p) {
    // A null key is the library's way of asking for the identity to be forgotten. Otherwise the
    // key is saved with its type byte, the form RemoteIdentity expects.
    if (key == nullptr) {
      peer(p).identities_.erase(fromAddress(a));
    } else {
      peer(p).identities_[fromAddress(a)] = base::Bytes(key, key + len);
    }
    return 0;
  }
  // A stand-in peer trusts whatever identity a device presents; it remembers it for tests.
  static int isTrusted(const signal_protocol_address*, std::uint8_t*, std::size_t, void*) {
    return 1;
  }

  // Copies group, sender name and device out of the library's struct, since its pointers need not
  // outlive the callback. GroupDecrypt looks keys up by the same triple, so the two must stay in
  // step.
  static SignalPeer::SenderKeyName keyName(const signal_protocol_sender_key_name* n) {
    return {std::string(n->group_id, n->group_id_len),
            std::string(n->sender.name, n->sender.name_len), n->sender.device_id};
  }
  static int storeSenderKey(const signal_protocol_sender_key_name* n, std::uint8_t* record,
                            std::size_t len, std::uint8_t*, std::size_t, void* p) {
    peer(p).senderKeys_[keyName(n)] = base::Bytes(record, record + len);
    return 0;
  }
  static int loadSenderKey(signal_buffer** record, signal_buffer** userRecord,
                           const signal_protocol_sender_key_name* n, void* p) {
    *userRecord = nullptr;
    auto& m = peer(p).senderKeys_;
    auto it = m.find(keyName(n));
    if (it == m.end()) return 0;
    *record = bufferOf(it->second);
    return *record != nullptr ? 1 : SG_ERR_NOMEM;
  }
};

// Only the empty Context is made here. The steps that can fail are left to `init`, which can
// return an error where a constructor cannot.
SignalPeer::SignalPeer() : ctx_(std::make_unique<Context>()) {}
// Placed after the definition of Context because destroying the unique_ptr needs the complete
// type.
SignalPeer::~SignalPeer() = default;

// Builds the peer on the heap before `init` registers its address with the library; the returned
// pointer moves, the object does not. When `init` fails, the half-built peer is destroyed here and
// Context frees what had been created.
base::Result<std::unique_ptr<SignalPeer>> SignalPeer::Create(int preKeyCount,
                                                             std::optional<CurveKeyPair> identity) {
  std::unique_ptr<SignalPeer> peer(new SignalPeer());
  if (auto s = peer->init(preKeyCount, std::move(identity)); !s) return base::Fail(s.error());
  return peer;
}

// The order matters: contexts and crypto provider first, because key generation and decoding go
// through them, then the identity, which signs the signed prekey, and last the one-time prekeys.
base::Status SignalPeer::init(int preKeyCount, std::optional<CurveKeyPair> identity) {
  using C = SignalStoreCallbacks;
  if (signal_context_create(&ctx_->global, this) != 0) return base::Failf("signal: no context");
  const signal_crypto_provider provider = OpenSSLCryptoProvider();
  if (signal_context_set_crypto_provider(ctx_->global, &provider) != 0 ||
      signal_protocol_store_context_create(&ctx_->store, ctx_->global) != 0) {
    return base::Failf("signal: no store context");
  }
  // The store tables are locals because the library copies each one when it is set. What has to
  // last is user_data, the peer itself. No destroy function is given since the maps belong to the
  // peer.
  signal_protocol_session_store sessions{.load_session_func = C::loadSession,
                                         .get_sub_device_sessions_func = C::subDeviceSessions,
                                         .store_session_func = C::storeSession,
                                         .contains_session_func = C::containsSession,
                                         .delete_session_func = C::deleteSession,
                                         .delete_all_sessions_func = C::deleteAllSessions,
                                         .destroy_func = nullptr,
                                         .user_data = this};
  signal_protocol_pre_key_store preKeys{.load_pre_key = C::loadPreKey,
                                        .store_pre_key = C::storePreKey,
                                        .contains_pre_key = C::containsPreKey,
                                        .remove_pre_key = C::removePreKey,
                                        .destroy_func = nullptr,
                                        .user_data = this};
  signal_protocol_signed_pre_key_store signedPreKeys{
      .load_signed_pre_key = C::loadSignedPreKey,
      .store_signed_pre_key = C::storeSignedPreKey,
      .contains_signed_pre_key = C::containsSignedPreKey,
      .remove_signed_pre_key = C::removeSignedPreKey,
      .destroy_func = nullptr,
      .user_data = this};
  signal_protocol_identity_key_store identities{.get_identity_key_pair = C::identityKeyPair,
                                                .get_local_registration_id = C::registrationId,
                                                .save_identity = C::saveIdentity,
                                                .is_trusted_identity = C::isTrusted,
                                                .destroy_func = nullptr,
                                                .user_data = this};
  signal_protocol_sender_key_store senderKeys{.store_sender_key = C::storeSenderKey,
                                              .load_sender_key = C::loadSenderKey,
                                              .destroy_func = nullptr,
                                              .user_data = this};
  if (signal_protocol_store_context_set_session_store(ctx_->store, &sessions) != 0 ||
      signal_protocol_store_context_set_pre_key_store(ctx_->store, &preKeys) != 0 ||
      signal_protocol_store_context_set_signed_pre_key_store(ctx_->store, &signedPreKeys) != 0 ||
      signal_protocol_store_context_set_identity_key_store(ctx_->store, &identities) != 0 ||
      signal_protocol_store_context_set_sender_key_store(ctx_->store, &senderKeys) != 0) {
    return base::Failf("signal: the library refused a store");
  }

  // A given identity is taken over as it is; a key the library cannot decode makes `init` fail
  // further down.
  if (identity) {
    identity_ = *identity;
  } else {
    auto pair = NewCurveKeyPair();
    if (!pair) return base::Fail(pair.error());
    identity_ = *pair;
  }
  // The 0 asks for the normal id range, 1 to 16380, not the extended one.
  if (int rc = signal_protocol_key_helper_generate_registration_id(&registrationId_, 0,
                                                                   ctx_->global);
      rc != 0) {
    return base::Fail(signalError(rc, "registration id"));
  }

  // The signed prekey, signed by the identity.
  auto pub = decodePublic(identity_.pub, ctx_->global);
  if (!pub) return base::Fail(pub.error());
  ec_private_key* rawPriv = nullptr;
  if (int rc = curve_decode_private_point(&rawPriv, identity_.priv.data(), identity_.priv.size(),
                                          ctx_->global);
      rc != 0) {
    return base::Fail(signalError(rc, "identity private key"));
  }
  Ref<ec_private_key> priv(rawPriv);
  ratchet_identity_key_pair* rawPair = nullptr;
  // The pair takes its own references to both keys, so `pub` and `priv` can release theirs
  // independently when `init` returns.
  if (int rc = ratchet_identity_key_pair_create(&rawPair, pub->get(), priv.get()); rc != 0) {
    return base::Fail(signalError(rc, "identity key pair"));
  }
  Ref<ratchet_identity_key_pair> pair(rawPair);
  session_signed_pre_key* rawSigned = nullptr;
  // The clock gives whole seconds, so the timestamp is a multiple of 1000: 1700000000 becomes
  // 1700000000000. Widening before the multiplication keeps it in 64 bits.
  const auto nowMs = static_cast<std::uint64_t>(base::systemClock().now().unix()) * 1000;
  if (int rc = signal_protocol_key_helper_generate_signed_pre_key(&rawSigned, pair.get(),
                                                                  kSignedPreKeyId, nowMs,
                                                                  ctx_->global);
      rc != 0) {
    return base::Fail(signalError(rc, "signed prekey"));
  }
  Ref<session_signed_pre_key> signedKey(rawSigned);
  signal_buffer* rawRecord = nullptr;
  if (int rc = session_signed_pre_key_serialize(&rawRecord, signedKey.get()); rc != 0) {
    return base::Fail(signalError(rc, "signed prekey record"));
  }
  // The full record, private half included, goes to the map that loadSignedPreKey reads;
  // `signedPreKey_` receives just the id, public key and signature. The temporary Buffer lives to
  // the end of the statement, long enough for the copy.
  signedPreKeys_[kSignedPreKeyId] = bytesOf(Buffer(rawRecord).get());
  auto spkPub = curveKeyOf(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signedKey.get())));
  if (!spkPub) return base::Fail(spkPub.error());
  signedPreKey_.id = kSignedPreKeyId;
  signedPreKey_.pub = *spkPub;
  // The copy below takes as many bytes as the fixed array holds, so the library's signature must
  // have exactly that length.
  if (session_signed_pre_key_get_signature_len(signedKey.get()) != signedPreKey_.signature.size()) {
    return base::Failf("signal: odd signature size");
  }
  std::copy_n(session_signed_pre_key_get_signature(signedKey.get()),
              signedPreKey_.signature.size(), signedPreKey_.signature.begin());

  // One-time prekeys 1..count.
  if (preKeyCount > 0) {
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    if (int rc = signal_protocol_key_helper_generate_pre_keys(
            &head, 1, static_cast<unsigned>(preKeyCount), ctx_->global);
        rc != 0) {
      return base::Fail(signalError(rc, "prekeys"));
    }
    base::Status status;
    // Errors inside the loop set `status` and break instead of returning, so that the list is
    // freed in the one place after it.
    for (auto* n = head; n != nullptr && status; n = signal_protocol_key_helper_key_list_next(n)) {
      session_pre_key* k = signal_protocol_key_helper_key_list_element(n);
      signal_buffer* raw = nullptr;
      if (int rc = session_pre_key_serialize(&raw, k); rc != 0) {
        status = base::Fail(signalError(rc, "prekey record"));
        break;
      }
      // The private record and the public key are filed under the same id in two maps;
      // removePreKey later erases both together.
      preKeys_[session_pre_key_get_id(k)] = bytesOf(Buffer(raw).get());
      auto kp = curveKeyOf(ec_key_pair_get_public(session_pre_key_get_key_pair(k)));
      if (!kp) {
        status = base::Fail(kp.error());
        break;
      }
      preKeyPublics_[session_pre_key_get_id(k)] = *kp;
    }
    signal_protocol_key_helper_key_list_free(head);
    if (!status) return status;
  }
  return {};
}

// Returns the prekeys not yet used up, as removePreKey takes consumed ones out of this map.
std::vector<OneTimePreKey> SignalPeer::PreKeysPublic() const {
  std::vector<OneTimePreKey> out;
  for (const auto& [id, pub] : preKeyPublics_) out.push_back({.id = id, .pub = pub});
  return out;
}

bool SignalPeer::HasSession(const SignalAddress& remote) const {
  return sessions_.contains(remote);
}
// Drops the session record alone; the identity remembered for the address stays and RemoteIdentity
// still returns it.
void SignalPeer::DeleteSession(const SignalAddress& remote) { sessions_.erase(remote); }

// Answers from what the library saved while setting up a session, with the type byte stripped. An
// address without a saved identity, or a record of another length, gives nullopt.
std::optional<CurveKey> SignalPeer::RemoteIdentity(const SignalAddress& remote) const {
  auto it = identities_.find(remote);
  if (it == identities_.end() || it->second.size() != kCurveKeySize + 1) return std::nullopt;
  CurveKey out;
  std::copy_n(it->second.begin() + 1, kCurveKeySize, out.begin());
  return out;
}

// Sets up the sending side of a session from published keys. The library checks the signed
// prekey's signature against the identity, and a bad one comes back as kErrSignalInvalidMessage.
// On success the session is already in `sessions_`, so Encrypt can follow directly.
base::Status SignalPeer::ProcessBundle(const SignalAddress& remote, const PreKeyBundle& b) {
  auto identity = decodePublic(b.identity, ctx_->global);
  auto signedKey = decodePublic(b.signedPreKey.pub, ctx_->global);
  if (!identity) return base::Fail(identity.error());
  if (!signedKey) return base::Fail(signedKey.error());
  // Stays null when the bundle has no one-time prekey; the library then agrees on keys without it,
  // and the id 0 passed along is a filler.
  Ref<ec_public_key> oneTime;
  if (b.oneTimePreKey) {
    auto k = decodePublic(b.oneTimePreKey->pub, ctx_->global);
    if (!k) return base::Fail(k.error());
    oneTime = std::move(*k);
  }
  session_pre_key_bundle* rawBundle = nullptr;
  if (int rc = session_pre_key_bundle_create(
          &rawBundle, b.registrationId, remote.device,
          b.oneTimePreKey ? b.oneTimePreKey->id : 0, oneTime.get(), b.signedPreKey.id,
          signedKey->get(), b.signedPreKey.signature.data(), b.signedPreKey.signature.size(),
          identity->get());
      rc != 0) {
    return base::Fail(signalError(rc, "prekey bundle"));
  }
  Ref<session_pre_key_bundle> bundle(rawBundle);
  // The builder keeps a pointer to this address, which in turn points into `remote`, so both must
  // stay alive until the builder is freed.
  const signal_protocol_address a = addressOf(remote);
  session_builder* builder = nullptr;
  if (int rc = session_builder_create(&builder, ctx_->store, &a, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "session builder"));
  }
  const int rc = session_builder_process_pre_key_bundle(builder, bundle.get());
  // Freed before the result is looked at, so success and failure release it alike. The cipher
  // objects in the other methods follow the same pattern.
  session_builder_free(builder);
  if (rc != 0) return base::Fail(signalError(rc, "process prekey bundle"));
  return {};
}

// Encrypts with the stored session and advances it: the library writes the new state back through
// storeSession, so the same plaintext gives a different ciphertext each time. Without a session it
// fails at once and creates nothing.
base::Result<Ciphertext> SignalPeer::Encrypt(const SignalAddress& remote,
                                             std::span<const std::uint8_t> plaintext) {
  if (!HasSession(remote)) return base::Fail(kErrSignalNoSession);
  const signal_protocol_address a = addressOf(remote);
  session_cipher* cipher = nullptr;
  if (int rc = session_cipher_create(&cipher, ctx_->store, &a, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "session cipher"));
  }
  ciphertext_message* rawMessage = nullptr;
  const int rc = session_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &rawMessage);
  session_cipher_free(cipher);
  if (rc != 0) return base::Fail(signalError(rc, "encrypt"));
  Ref<ciphertext_message> message(rawMessage);
  Ciphertext out;
  out.bytes = bytesOf(ciphertext_message_get_serialized(message.get()));
  // The library sends prekey messages until it knows the other side has the session, that is until
  // a reply has been decrypted or MarkAnswered has cleared the pending state. After that the type
  // is kEncNormal.
  if (ciphertext_message_get_type(message.get()) == CIPHERTEXT_PREKEY_TYPE) {
    out.type = std::string(kEncPreKey);
    auto* pre = reinterpret_cast<pre_key_signal_message*>(message.get());
    signal_buffer* raw = nullptr;
    // The base key identifies this session setup and can be handed to MarkAnswered. Failing to
    // serialise it does not fail the encryption; `baseKey` just stays empty.
    if (ec_public_key_serialize(&raw, pre_key_signal_message_get_base_key(pre)) == 0) {
      out.baseKey = bytesOf(Buffer(raw).get());
    }
  } else {
    out.type = std::string(kEncNormal);
  }
  return out;
}

// Makes later messages normal ones without decrypting a reply, by editing the stored record
// directly. Returns true only if something was pending and has been cleared, so a second call in a
// row returns false.
bool SignalPeer::MarkAnswered(const SignalAddress& remote, std::span<const std::uint8_t> baseKey) {
  auto it = sessions_.find(remote);
  if (it == sessions_.end()) return false;
  session_record* rawRecord = nullptr;
  if (session_record_deserialize(&rawRecord, it->second.data(), it->second.size(),
                                 ctx_->global) != 0) {
    return false;
  }
  Ref<session_record> record(rawRecord);
  session_state* state = session_record_get_state(record.get());
  if (state == nullptr || !session_state_has_unacknowledged_pre_key_message(state)) return false;
  // With a base key, only the session setup it belongs to is cleared, so a late answer to an
  // earlier setup does not affect a newer one. An empty key skips the comparison and clears
  // whatever is pending.
  if (!baseKey.empty()) {
    signal_buffer* raw = nullptr;
    if (ec_public_key_serialize(&raw,
                                session_state_unacknowledged_pre_key_message_get_base_key(state)) !=
        0) {
      return false;
    }
    const base::Bytes pending = bytesOf(Buffer(raw).get());
    // The four-iterator form compares lengths as well, so a key that is merely a prefix does not
    // match.
    if (!std::equal(pending.begin(), pending.end(), baseKey.begin(), baseKey.end())) return false;
  }
  // This changes just the deserialised copy. It takes effect once the record is serialised again
  // and put back in the map, and a failure before that leaves the stored session as it was.
  session_state_clear_unacknowledged_pre_key_message(state);
  signal_buffer* raw = nullptr;
  if (session_record_serialize(&raw, record.get()) != 0) return false;
  it->second = bytesOf(Buffer(raw).get());
  return true;
}

// Decrypts by type: a prekey message may create the session it needs, a normal one must find it.
// Success stores the advanced session, so the same normal message decrypted again gives
// kErrSignalOldCounter.
base::Result<base::Bytes> SignalPeer::Decrypt(const SignalAddress& remote, std::string_view type,
                                              std::span<const std::uint8_t> ciphertext) {
  const signal_protocol_address a = addressOf(remote);
  if (type != kEncPreKey && type != kEncNormal) {
    return base::Fail(base::Error::Wrap(kErrSignalUnknownEncType, type));
  }
  // Only normal messages are checked, because a prekey message is how a session with an unknown
  // sender begins.
  if (type == kEncNormal && !HasSession(remote)) return base::Fail(kErrSignalNoSession);
  session_cipher* cipher = nullptr;
  if (int rc = session_cipher_create(&cipher, ctx_->store, &a, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "session cipher"));
  }
  signal_buffer* rawPlain = nullptr;
  int rc = 0;
  if (type == kEncPreKey) {
    pre_key_signal_message* raw = nullptr;
    rc = pre_key_signal_message_deserialize(&raw, ciphertext.data(), ciphertext.size(),
                                            ctx_->global);
    // When parsing fails `raw` stays null and the Ref holds nothing; `rc` then skips the
    // decryption and is reported after the cleanup both branches share.
    Ref<pre_key_signal_message> message(raw);
    // For a new session the library loads the prekeys the message names and, after a successful
    // decryption, removes the one-time prekey through removePreKey. The nullptr is the context for
    // a decryption callback, which is not used here.
    if (rc == 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, message.get(), nullptr, &rawPlain);
  } else {
    signal_message* raw = nullptr;
    rc = signal_message_deserialize(&raw, ciphertext.data(), ciphertext.size(), ctx_->global);
    Ref<signal_message> message(raw);
    if (rc == 0) rc = session_cipher_decrypt_signal_message(cipher, message.get(), nullptr, &rawPlain);
  }
  session_cipher_free(cipher);
  // Takes the plaintext buffer before the error check, so it is freed on every path; on failure it
  // is normally null.
  Buffer plain(rawPlain);
  if (rc != 0) return base::Fail(signalError(rc, type == kEncPreKey ? "decrypt prekey message" : "decrypt message"));
  return bytesOf(plain.get());
}

namespace {

// Keeps the strings a sender key name points into. The library's struct holds bare pointers, so
// the holder must be a named object that outlives the name, as in each use below.
struct SenderKeyNameHolder {
  std::string group;
  SignalAddress sender;
  signal_protocol_sender_key_name name() const {
    return {.group_id = group.data(), .group_id_len = group.size(), .sender = addressOf(sender)};
  }
};

}  // namespace

// Returns what group members need to read this sender's messages. The first call creates the
// sender key and stores it; later calls describe the same key at its current position, so a member
// who gets a late distribution cannot read earlier messages.
base::Result<base::Bytes> SignalPeer::SenderKeyDistribution(const std::string& group,
                                                            const SignalAddress& self) {
  const SenderKeyNameHolder holder{group, self};
  const signal_protocol_sender_key_name name = holder.name();
  group_session_builder* builder = nullptr;
  if (int rc = group_session_builder_create(&builder, ctx_->store, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "group session builder"));
  }
  sender_key_distribution_message* raw = nullptr;
  const int rc = group_session_builder_create_session(builder, &raw, &name);
  group_session_builder_free(builder);
  // Owned before `rc` is checked, which also covers a failure; a null message is fine for the Ref.
  Ref<sender_key_distribution_message> message(raw);
  if (rc != 0) return base::Fail(signalError(rc, "sender key distribution"));
  return bytesOf(
      ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(message.get())));
}

// Encrypts once for the whole group with the sender's own key, then moves the key's chain on and
// stores it. Members need the matching distribution before they can decrypt.
base::Result<base::Bytes> SignalPeer::GroupEncrypt(const std::string& group,
                                                   const SignalAddress& self,
                                                   std::span<const std::uint8_t> plaintext) {
  // Makes the own key when there is none yet.
  if (auto d = SenderKeyDistribution(group, self); !d) return base::Fail(d.error());
  const SenderKeyNameHolder holder{group, self};
  const signal_protocol_sender_key_name name = holder.name();
  group_cipher* cipher = nullptr;
  if (int rc = group_cipher_create(&cipher, ctx_->store, &name, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "group cipher"));
  }
  ciphertext_message* raw = nullptr;
  const int rc = group_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &raw);
  group_cipher_free(cipher);
  Ref<ciphertext_message> message(raw);
  if (rc != 0) return base::Fail(signalError(rc, "group encrypt"));
  // The serialised form belongs to `message`, so its bytes are copied out before the Ref releases
  // it.
  return bytesOf(ciphertext_message_get_serialized(message.get()));
}

// Files the sender's key under group, sender name and device. It must run before GroupDecrypt for
// that same triple; a distribution from another device of the same user does not help.
base::Status SignalPeer::ProcessSenderKeyDistribution(const std::string& group,
                                                      const SignalAddress& sender,
                                                      std::span<const std::uint8_t> distribution) {
  sender_key_distribution_message* raw = nullptr;
  if (int rc = sender_key_distribution_message_deserialize(&raw, distribution.data(),
                                                           distribution.size(), ctx_->global);
      rc != 0) {
    return base::Fail(signalError(rc, "parse sender key distribution"));
  }
  Ref<sender_key_distribution_message> message(raw);
  const SenderKeyNameHolder holder{group, sender};
  const signal_protocol_sender_key_name name = holder.name();
  group_session_builder* builder = nullptr;
  if (int rc = group_session_builder_create(&builder, ctx_->store, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "group session builder"));
  }
  const int rc = group_session_builder_process_session(builder, &name, message.get());
  group_session_builder_free(builder);
  if (rc != 0) return base::Fail(signalError(rc, "process sender key distribution"));
  return {};
}

// Decrypts with the key an earlier distribution left, and stores the advanced chain, so decrypting
// the same message twice gives kErrSignalOldCounter.
base::Result<base::Bytes> SignalPeer::GroupDecrypt(const std::string& group,
                                                   const SignalAddress& sender,
                                                   std::span<const std::uint8_t> ciphertext) {
  const SenderKeyNameHolder holder{group, sender};
  const signal_protocol_sender_key_name name = holder.name();
  // Looked up before the message is parsed, so an unknown sender is reported as a missing key even
  // when the ciphertext is malformed as well.
  if (!senderKeys_.contains({group, sender.name, sender.device})) {
    return base::Fail(kErrSignalNoSenderKey);
  }
  sender_key_message* raw = nullptr;
  if (int rc = sender_key_message_deserialize(&raw, ciphertext.data(), ciphertext.size(),
                                              ctx_->global);
      rc != 0) {
    return base::Fail(signalError(rc, "parse group message"));
  }
  Ref<sender_key_message> message(raw);
  group_cipher* cipher = nullptr;
  if (int rc = group_cipher_create(&cipher, ctx_->store, &name, ctx_->global); rc != 0) {
    return base::Fail(signalError(rc, "group cipher"));
  }
  signal_buffer* rawPlain = nullptr;
  const int rc = group_cipher_decrypt(cipher, message.get(), nullptr, &rawPlain);
  group_cipher_free(cipher);
  Buffer plain(rawPlain);
  // The library uses its "no session" code for sender keys too. signalError would turn that into
  // kErrSignalNoSession, which callers take for a missing one-to-one session, so it is mapped here
  // first.
  if (rc == SG_ERR_NO_SESSION) return base::Fail(kErrSignalNoSenderKey);
  if (rc != 0) return base::Fail(signalError(rc, "group decrypt"));
  return bytesOf(plain.get());
}

// Takes the normal message out of a prekey message by parsing alone. No key is used and no session
// or prekey changes, so the outer message can still be decrypted afterwards.
base::Result<base::Bytes> SignalPeer::InnerSignalMessage(
    std::span<const std::uint8_t> preKeyMessage) const {
  pre_key_signal_message* raw = nullptr;
  if (int rc = pre_key_signal_message_deserialize(&raw, preKeyMessage.data(), preKeyMessage.size(),
                                                  ctx_->global);
      rc != 0) {
    return base::Fail(signalError(rc, "parse prekey message"));
  }
  // The inner message is borrowed from this one and must not be released separately; its bytes are
  // copied while `message` is still alive.
  Ref<pre_key_signal_message> message(raw);
  return bytesOf(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(
      pre_key_signal_message_get_signal_message(message.get()))));
}

}  // namespace velkor::sim::wa
