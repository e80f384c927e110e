#include "corvane/signal/signal.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

extern "C" {
#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/sender_key_record.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>
}

namespace corvane::signal {

const base::Error kErrUntrustedIdentity = base::Error::Sentinel("untrusted identity");
const base::Error kErrOldCounter = base::Error::Sentinel("received message with old counter");
const base::Error kErrNoSenderKey = base::Error::Sentinel("no sender key");
const base::Error kErrNoSession = base::Error::Sentinel("no session");
const base::Error kErrInvalidMessage = base::Error::Sentinel("invalid message");

namespace {

constexpr std::uint8_t kDjbType = 0x05;

// ---- crypto provider over OpenSSL 3 ----

int randomFunc(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

int hmacInit(void** hmacContext, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC pads its key with zeros to the block size, so an empty key equals one zero byte; the
  // library derives sender keys with an empty salt, which some OpenSSL versions refuse as a key.
  static const uint8_t kZero = 0;
  if (keyLen == 0) {
    key = &kZero;
    keyLen = 1;
  }
  if (EVP_MAC_init(ctx, key, keyLen, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *hmacContext = ctx;
  return 0;
}

int hmacUpdate(void* hmacContext, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmacContext), data, len) == 1 ? 0
                                                                                 : SG_ERR_UNKNOWN;
}

int hmacFinal(void* hmacContext, signal_buffer** output, void*) {
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmacContext), out, &len, sizeof out) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void hmacCleanup(void* hmacContext, void*) {
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmacContext));
}

int sha512Init(void** digestContext, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digestContext = ctx;
  return 0;
}

int sha512Update(void* digestContext, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digestContext), data, len) == 1
             ? 0
             : SG_ERR_UNKNOWN;
}

int sha512Final(void* digestContext, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digestContext);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context for the next digest.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void sha512Cleanup(void* digestContext, void*) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digestContext));
}

const EVP_CIPHER* aesCipher(int cipher, size_t keyLen) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (keyLen) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
    }
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (keyLen) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  }
  return nullptr;
}

int aesRun(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
           const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* algo = aesCipher(cipher, keyLen);
  if (algo == nullptr || ivLen != 16) return SG_ERR_INVAL;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), algo, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return SG_ERR_UNKNOWN;
  }
  std::vector<uint8_t> out(inLen + EVP_MAX_BLOCK_LENGTH);
  int len = 0;
  int finalLen = 0;
  static const uint8_t kEmpty = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, inLen ? in : &kEmpty,
                       static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &finalLen) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(out.data(), static_cast<size_t>(len + finalLen));
  return *output ? 0 : SG_ERR_NOMEM;
}

int encryptFunc(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
                const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aesRun(true, output, cipher, key, keyLen, iv, ivLen, in, inLen);
}

int decryptFunc(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen,
                const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aesRun(false, output, cipher, key, keyLen, iv, ivLen, in, inLen);
}

// The library serialises its read-modify-write sequences on session and sender-key state
// through these; one process-wide recursive lock.
std::recursive_mutex& libraryMutex() {
  static std::recursive_mutex mu;
  return mu;
}
void lockFunc(void*) { libraryMutex().lock(); }
void unlockFunc(void*) { libraryMutex().unlock(); }

// Created once, never destroyed: shared by every caller for the life of the process.
signal_context* globalContext() {
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) return static_cast<signal_context*>(nullptr);
    signal_crypto_provider provider{};
    provider.random_func = randomFunc;
    provider.hmac_sha256_init_func = hmacInit;
    provider.hmac_sha256_update_func = hmacUpdate;
    provider.hmac_sha256_final_func = hmacFinal;
    provider.hmac_sha256_cleanup_func = hmacCleanup;
    provider.sha512_digest_init_func = sha512Init;
    provider.sha512_digest_update_func = sha512Update;
    provider.sha512_digest_final_func = sha512Final;
    provider.sha512_digest_cleanup_func = sha512Cleanup;
    provider.encrypt_func = encryptFunc;
    provider.decrypt_func = decryptFunc;
    if (signal_context_set_crypto_provider(c, &provider) != 0 ||
        signal_context_set_locking_functions(c, lockFunc, unlockFunc) != 0) {
      signal_context_destroy(c);
      return static_cast<signal_context*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

// ---- owning handles ----

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) signal_type_unref(reinterpret_cast<signal_type_base*>(p));
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct BufferFree {
  void operator()(signal_buffer* b) const {
    if (b) signal_buffer_free(b);
  }
};
using Buffer = std::unique_ptr<signal_buffer, BufferFree>;

base::Bytes bytesOf(const signal_buffer* b) {
  const uint8_t* data = signal_buffer_const_data(b);
  return base::Bytes(data, data + signal_buffer_len(b));
}

base::Result<Ref<ec_public_key>> publicKey(const keys::Key& key) {
  base::Bytes encoded = SerializePublicKey(key);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, encoded.data(), encoded.size(), globalContext()) != 0) {
    return base::Failf("invalid public key");
  }
  return Ref<ec_public_key>(out);
}

base::Result<Ref<ec_key_pair>> keyPair(const KeyPair& kp) {
  auto pub = publicKey(kp.Pub);
  if (!pub) return base::Fail(pub.error());
  ec_private_key* priv = nullptr;
  if (curve_decode_private_point(&priv, kp.Priv.data(), kp.Priv.size(), globalContext()) != 0) {
    return base::Failf("invalid private key");
  }
  Ref<ec_private_key> privRef(priv);
  ec_key_pair* pair = nullptr;
  if (ec_key_pair_create(&pair, pub->get(), privRef.get()) != 0) {
    return base::Failf("failed to build key pair");
  }
  return Ref<ec_key_pair>(pair);
}

std::string addressText(const signal_protocol_address* a) {
  return fmt::format("{}:{}", std::string_view(a->name, a->name_len), a->device_id);
}

SenderKeyName senderKeyName(const signal_protocol_sender_key_name* n) {
  SenderKeyName out;
  out.GroupID.assign(n->group_id, n->group_id_len);
  out.Sender.Name.assign(n->sender.name, n->sender.name_len);
  out.Sender.DeviceID = static_cast<std::uint32_t>(n->sender.device_id);
  return out;
}

// The 32 key bytes of a serialized public key (type byte, key).
std::optional<keys::Key> keyBytes(const uint8_t* data, size_t len) {
  if (data == nullptr || len != 1 + keys::kKeySize || data[0] != kDjbType) return std::nullopt;
  keys::Key key{};
  std::memcpy(key.data(), data + 1, key.size());
  return key;
}

// ---- the store callbacks ----

// One operation's link between the library's callbacks and the ProtocolStore. The first store
// error is kept and becomes the operation's error.
struct Op {
  const StoreContext* ctx;
  ProtocolStore* store;
  std::optional<base::Error> err;

  int fail(base::Error e) {
    if (!err) err = std::move(e);
    return SG_ERR_UNKNOWN;
  }
};

Op& op(void* userData) { return *static_cast<Op*>(userData); }

int getIdentityKeyPair(signal_buffer** publicData, signal_buffer** privateData, void* ud) {
  KeyPair kp = op(ud).store->GetIdentityKeyPair();
  base::Bytes pub = SerializePublicKey(kp.Pub);
  *publicData = signal_buffer_create(pub.data(), pub.size());
  *privateData = signal_buffer_create(kp.Priv.data(), kp.Priv.size());
  return (*publicData && *privateData) ? 0 : SG_ERR_NOMEM;
}

int getLocalRegistrationID(void* ud, uint32_t* id) {
  *id = op(ud).store->GetLocalRegistrationID();
  return 0;
}

int saveIdentity(const signal_protocol_address* address, uint8_t* keyData, size_t keyLen,
                 void* ud) {
  auto key = keyBytes(keyData, keyLen);
  if (!key) return op(ud).fail(base::Errorf("identity key of {} is malformed", addressText(address)));
  auto st = op(ud).store->SaveIdentity(*op(ud).ctx, addressText(address), *key);
  return st ? 0 : op(ud).fail(st.error());
}

int isTrustedIdentity(const signal_protocol_address* address, uint8_t* keyData, size_t keyLen,
                      void* ud) {
  auto key = keyBytes(keyData, keyLen);
  if (!key) return 0;
  auto trusted = op(ud).store->IsTrustedIdentity(*op(ud).ctx, addressText(address), *key);
  if (!trusted) return op(ud).fail(trusted.error());
  return *trusted ? 1 : 0;
}

int loadPreKey(signal_buffer** record, uint32_t id, void* ud) {
  auto pk = op(ud).store->LoadPreKey(*op(ud).ctx, id);
  if (!pk) return op(ud).fail(pk.error());
  if (!*pk) return SG_ERR_INVALID_KEY_ID;
  auto pair = keyPair((*pk)->Keys);
  if (!pair) return op(ud).fail(pair.error());
  session_pre_key* raw = nullptr;
  if (session_pre_key_create(&raw, id, pair->get()) != 0) return SG_ERR_NOMEM;
  Ref<session_pre_key> rec(raw);
  return session_pre_key_serialize(record, rec.get());
}

int storePreKey(uint32_t, uint8_t*, size_t, void* ud) {
  return op(ud).fail(base::Errorf("prekeys are generated by the prekey store only"));
}

int containsPreKey(uint32_t id, void* ud) {
  auto pk = op(ud).store->LoadPreKey(*op(ud).ctx, id);
  if (!pk) return op(ud).fail(pk.error());
  return pk->has_value() ? 1 : 0;
}

int removePreKey(uint32_t id, void* ud) {
  auto st = op(ud).store->RemovePreKey(*op(ud).ctx, id);
  return st ? 0 : op(ud).fail(st.error());
}

int loadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
  auto spk = op(ud).store->LoadSignedPreKey(id);
  if (!spk) return SG_ERR_INVALID_KEY_ID;
  auto pair = keyPair(spk->Keys);
  if (!pair) return op(ud).fail(pair.error());
  session_signed_pre_key* raw = nullptr;
  if (session_signed_pre_key_create(&raw, id, 0, pair->get(), spk->Signature.data(),
                                    spk->Signature.size()) != 0) {
    return SG_ERR_NOMEM;
  }
  Ref<session_signed_pre_key> rec(raw);
  return session_signed_pre_key_serialize(record, rec.get());
}

int storeSignedPreKey(uint32_t, uint8_t*, size_t, void* ud) {
  return op(ud).fail(base::Errorf("the signed prekey belongs to the device record"));
}

int containsSignedPreKey(uint32_t id, void* ud) {
  return op(ud).store->LoadSignedPreKey(id).has_value() ? 1 : 0;
}

int removeSignedPreKey(uint32_t, void* ud) {
  return op(ud).fail(base::Errorf("the signed prekey belongs to the device record"));
}

int loadSession(signal_buffer** record, signal_buffer** userRecord,
                const signal_protocol_address* address, void* ud) {
  *userRecord = nullptr;
  auto rec = op(ud).store->LoadSession(*op(ud).ctx, addressText(address));
  if (!rec) return op(ud).fail(rec.error());
  if (!*rec || (*rec)->empty()) return 0;
  *record = signal_buffer_create((*rec)->data(), (*rec)->size());
  return *record ? 1 : SG_ERR_NOMEM;
}

int getSubDeviceSessions(signal_int_list** sessions, const char*, size_t, void* ud) {
  // Only the library's session deletion helpers ask for this; the client never uses them.
  (void)sessions;
  return op(ud).fail(base::Errorf("listing sub-device sessions is not supported"));
}

int storeSession(const signal_protocol_address* address, uint8_t* record, size_t recordLen,
                 uint8_t*, size_t, void* ud) {
  auto st = op(ud).store->StoreSession(*op(ud).ctx, addressText(address),
                                       base::Bytes(record, record + recordLen));
  return st ? 0 : op(ud).fail(st.error());
}

int containsSession(const signal_protocol_address* address, void* ud) {
  auto has = op(ud).store->ContainsSession(*op(ud).ctx, addressText(address));
  if (!has) return op(ud).fail(has.error());
  return *has ? 1 : 0;
}

int deleteSession(const signal_protocol_address*, void* ud) {
  return op(ud).fail(base::Errorf("deleting sessions through the protocol is not supported"));
}

int deleteAllSessions(const char*, size_t, void* ud) {
  return op(ud).fail(base::Errorf("deleting sessions through the protocol is not supported"));
}

int storeSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t recordLen,
                   uint8_t*, size_t, void* ud) {
  auto st = op(ud).store->StoreSenderKey(*op(ud).ctx, senderKeyName(name),
                                         base::Bytes(record, record + recordLen));
  return st ? 0 : op(ud).fail(st.error());
}

int loadSenderKey(signal_buffer** record, signal_buffer** userRecord,
                  const signal_protocol_sender_key_name* name, void* ud) {
  *userRecord = nullptr;
  auto rec = op(ud).store->LoadSenderKey(*op(ud).ctx, senderKeyName(name));
  if (!rec) return op(ud).fail(rec.error());
  if (!*rec || (*rec)->empty()) return 0;
  *record = signal_buffer_create((*rec)->data(), (*rec)->size());
  return *record ? 1 : SG_ERR_NOMEM;
}

struct StoreContextFree {
  void operator()(signal_protocol_store_context* c) const {
    if (c) signal_protocol_store_context_destroy(c);
  }
};
using StoreCtxPtr = std::unique_ptr<signal_protocol_store_context, StoreContextFree>;

base::Result<StoreCtxPtr> storeContext(Op& o) {
  signal_context* g = globalContext();
  if (g == nullptr) return base::Failf("failed to set up the Signal Protocol library");
  signal_protocol_store_context* raw = nullptr;
  if (signal_protocol_store_context_create(&raw, g) != 0) {
    return base::Failf("failed to create Signal Protocol store context");
  }
  StoreCtxPtr sc(raw);

  signal_protocol_session_store sessions{};
  sessions.load_session_func = loadSession;
  sessions.get_sub_device_sessions_func = getSubDeviceSessions;
  sessions.store_session_func = storeSession;
  sessions.contains_session_func = containsSession;
  sessions.delete_session_func = deleteSession;
  sessions.delete_all_sessions_func = deleteAllSessions;
  sessions.user_data = &o;

  signal_protocol_pre_key_store preKeys{};
  preKeys.load_pre_key = loadPreKey;
  preKeys.store_pre_key = storePreKey;
  preKeys.contains_pre_key = containsPreKey;
  preKeys.remove_pre_key = removePreKey;
  preKeys.user_data = &o;

  signal_protocol_signed_pre_key_store signedPreKeys{};
  signedPreKeys.load_signed_pre_key = loadSignedPreKey;
  signedPreKeys.store_signed_pre_key = storeSignedPreKey;
  signedPreKeys.contains_signed_pre_key = containsSignedPreKey;
  signedPreKeys.remove_signed_pre_key = removeSignedPreKey;
  signedPreKeys.user_data = &o;

  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = getIdentityKeyPair;
  identities.get_local_registration_id = getLocalRegistrationID;
  identities.save_identity = saveIdentity;
  identities.is_trusted_identity = isTrustedIdentity;
  identities.user_data = &o;

  signal_protocol_sender_key_store senderKeys{};
  senderKeys.store_sender_key = storeSenderKey;
  senderKeys.load_sender_key = loadSenderKey;
  senderKeys.user_data = &o;

  if (signal_protocol_store_context_set_session_store(sc.get(), &sessions) != 0 ||
      signal_protocol_store_context_set_pre_key_store(sc.get(), &preKeys) != 0 ||
      signal_protocol_store_context_set_signed_pre_key_store(sc.get(), &signedPreKeys) != 0 ||
      signal_protocol_store_context_set_identity_key_store(sc.get(), &identities) != 0 ||
      signal_protocol_store_context_set_sender_key_store(sc.get(), &senderKeys) != 0) {
    return base::Failf("failed to set up Signal Protocol stores");
  }
  return sc;
}

// The error of a failed library call: a store error first (it says what failed), then the
// library's own codes, with the fixed values the client reacts to.
base::Error libraryError(int rc, const Op& o, std::string_view what, bool group = false) {
  if (o.err) return *o.err;
  switch (rc) {
    case SG_ERR_DUPLICATE_MESSAGE: return kErrOldCounter;
    case SG_ERR_UNTRUSTED_IDENTITY: return kErrUntrustedIdentity;
    case SG_ERR_NO_SESSION: return group ? kErrNoSenderKey : kErrNoSession;
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_MAC:
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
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

struct Address {
  explicit Address(const SignalProtocolAddress& a)
      : name(a.Name), raw{name.data(), name.size(), static_cast<int32_t>(a.DeviceID)} {}
  std::string name;
  signal_protocol_address raw;
};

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

base::Result<std::unique_ptr<session_cipher, SessionCipherFree>> sessionCipher(
    signal_protocol_store_context* sc, const signal_protocol_address* address) {
  session_cipher* raw = nullptr;
  if (session_cipher_create(&raw, sc, address, globalContext()) != 0) {
    return base::Failf("failed to create session cipher");
  }
  return std::unique_ptr<session_cipher, SessionCipherFree>(raw);
}

base::Result<std::unique_ptr<group_cipher, GroupCipherFree>> groupCipher(
    signal_protocol_store_context* sc, const signal_protocol_sender_key_name* name) {
  group_cipher* raw = nullptr;
  if (group_cipher_create(&raw, sc, name, globalContext()) != 0) {
    return base::Failf("failed to create group cipher");
  }
  return std::unique_ptr<group_cipher, GroupCipherFree>(raw);
}

const uint8_t* dataOrEmpty(std::span<const std::uint8_t> s) {
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace

// ---- keys and signatures ----

base::Result<KeyPair> GenerateKeyPair() { return keys::NewKeyPair(); }

base::Result<xeddsa::Signature> Sign(const keys::Key& priv,
                                     std::span<const std::uint8_t> message) {
  return xeddsa::Sign(priv, message);
}

bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  return xeddsa::Verify(pub, message, signature);
}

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
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);

  auto identity = publicKey(bundle.IdentityKey);
  auto signedPre = publicKey(bundle.SignedPreKeyPub);
  if (!identity || !signedPre) return base::Failf("prekey bundle of {} has an invalid key", address.String());
  Ref<ec_public_key> preKey;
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
  if (session_builder_create(&builder, sc->get(), &addr.raw, globalContext()) != 0) {
    return base::Failf("failed to create session builder");
  }
  int rc = session_builder_process_pre_key_bundle(builder, b.get());
  session_builder_free(builder);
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
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);
  // An address without a session would be encrypted by the library with an empty state.
  auto has = store.LoadSession(ctx, address.String());
  if (!has) return base::Fail(has.error());
  if (!*has || (*has)->empty()) return base::Fail(kErrNoSession);
  auto cipher = sessionCipher(sc->get(), &addr.raw);
  if (!cipher) return base::Fail(cipher.error());
  ciphertext_message* raw = nullptr;
  int rc = session_cipher_encrypt(cipher->get(), dataOrEmpty(plaintext), plaintext.size(), &raw);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to encrypt message"));
  Ref<ciphertext_message> msg(raw);
  Ciphertext out;
  out.Type = ciphertext_message_get_type(msg.get()) == CIPHERTEXT_PREKEY_TYPE
                 ? MessageType::kPreKey
                 : MessageType::kNormal;
  out.Data = bytesOf(ciphertext_message_get_serialized(msg.get()));
  return out;
}

base::Result<base::Bytes> DecryptPreKeyMessage(const StoreContext& ctx, ProtocolStore& store,
                                               const SignalProtocolAddress& address,
                                               std::span<const std::uint8_t> message) {
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);
  pre_key_signal_message* rawMsg = nullptr;
  int rc = pre_key_signal_message_deserialize(&rawMsg, dataOrEmpty(message), message.size(),
                                              globalContext());
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to parse prekey message"));
  Ref<pre_key_signal_message> msg(rawMsg);
  auto cipher = sessionCipher(sc->get(), &addr.raw);
  if (!cipher) return base::Fail(cipher.error());
  signal_buffer* rawPlain = nullptr;
  rc = session_cipher_decrypt_pre_key_signal_message(cipher->get(), msg.get(), nullptr, &rawPlain);
  Buffer plain(rawPlain);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to decrypt prekey message"));
  return bytesOf(plain.get());
}

base::Result<base::Bytes> DecryptMessage(const StoreContext& ctx, ProtocolStore& store,
                                         const SignalProtocolAddress& address,
                                         std::span<const std::uint8_t> message) {
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  Address addr(address);
  signal_message* rawMsg = nullptr;
  int rc = signal_message_deserialize(&rawMsg, dataOrEmpty(message), message.size(),
                                      globalContext());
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
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  group_session_builder* builder = nullptr;
  if (group_session_builder_create(&builder, sc->get(), globalContext()) != 0) {
    return base::Failf("failed to create group session builder");
  }
  sender_key_distribution_message* raw = nullptr;
  int rc = group_session_builder_create_session(builder, &raw, &kn.raw);
  group_session_builder_free(builder);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to create sender key", true));
  Ref<sender_key_distribution_message> msg(raw);
  return bytesOf(
      ciphertext_message_get_serialized(reinterpret_cast<const ciphertext_message*>(msg.get())));
}

base::Status ProcessSenderKeyDistribution(const StoreContext& ctx, ProtocolStore& store,
                                          const SenderKeyName& name,
                                          std::span<const std::uint8_t> message) {
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  sender_key_distribution_message* raw = nullptr;
  int rc = sender_key_distribution_message_deserialize(&raw, dataOrEmpty(message), message.size(),
                                                       globalContext());
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to parse sender key distribution message"));
  Ref<sender_key_distribution_message> msg(raw);
  group_session_builder* builder = nullptr;
  if (group_session_builder_create(&builder, sc->get(), globalContext()) != 0) {
    return base::Failf("failed to create group session builder");
  }
  rc = group_session_builder_process_session(builder, &kn.raw, msg.get());
  group_session_builder_free(builder);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to process sender key", true));
  return {};
}

base::Result<base::Bytes> GroupEncrypt(const StoreContext& ctx, ProtocolStore& store,
                                       const SenderKeyName& name,
                                       std::span<const std::uint8_t> plaintext) {
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  auto cipher = groupCipher(sc->get(), &kn.raw);
  if (!cipher) return base::Fail(cipher.error());
  ciphertext_message* raw = nullptr;
  int rc = group_cipher_encrypt(cipher->get(), dataOrEmpty(plaintext), plaintext.size(), &raw);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to encrypt group message", true));
  Ref<ciphertext_message> msg(raw);
  return bytesOf(ciphertext_message_get_serialized(msg.get()));
}

base::Result<base::Bytes> GroupDecrypt(const StoreContext& ctx, ProtocolStore& store,
                                       const SenderKeyName& name,
                                       std::span<const std::uint8_t> message) {
  Op o{&ctx, &store, std::nullopt};
  auto sc = storeContext(o);
  if (!sc) return base::Fail(sc.error());
  KeyName kn(name);
  sender_key_message* rawMsg = nullptr;
  int rc = sender_key_message_deserialize(&rawMsg, dataOrEmpty(message), message.size(),
                                          globalContext());
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to parse group message", true));
  Ref<sender_key_message> msg(rawMsg);
  auto cipher = groupCipher(sc->get(), &kn.raw);
  if (!cipher) return base::Fail(cipher.error());
  signal_buffer* rawPlain = nullptr;
  rc = group_cipher_decrypt(cipher->get(), msg.get(), nullptr, &rawPlain);
  Buffer plain(rawPlain);
  if (rc != 0) return base::Fail(libraryError(rc, o, "failed to decrypt group message", true));
  return bytesOf(plain.get());
}

// ---- stored records ----

base::Status CheckSessionRecord(std::span<const std::uint8_t> record) {
  signal_context* g = globalContext();
  if (g == nullptr) return base::Failf("failed to set up the Signal Protocol library");
  session_record* raw = nullptr;
  int rc = session_record_deserialize(&raw, dataOrEmpty(record), record.size(), g);
  if (rc != 0) return base::Failf("malformed session record (code {})", rc);
  signal_type_unref(reinterpret_cast<signal_type_base*>(raw));
  return {};
}

base::Status CheckSenderKeyRecord(std::span<const std::uint8_t> record) {
  signal_context* g = globalContext();
  if (g == nullptr) return base::Failf("failed to set up the Signal Protocol library");
  sender_key_record* raw = nullptr;
  int rc = sender_key_record_deserialize(&raw, dataOrEmpty(record), record.size(), g);
  if (rc != 0) return base::Failf("malformed sender key record (code {})", rc);
  signal_type_unref(reinterpret_cast<signal_type_base*>(raw));
  return {};
}

}  // namespace corvane::signal
