/*
 * Turns a media key into working keys and uses them to seal a plaintext into one uploadable file
 * or to open such a file again. Both directions run through the same helpers: expand() derives the
 * keys, cbc() does the cipher and mac() the tag. EncryptMedia appends the tag and hashes the
 * result, and DecryptMedia undoes this from the outside in, checking file hash, MAC, padding and
 * plaintext hash in turn. No state is kept between calls.
 */
#include "sim/wa/media_crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace velkor::sim::wa {

const base::Error kErrMediaTooShort = base::Error::Sentinel("media file too short");
const base::Error kErrMediaEncHash = base::Error::Sentinel("media ciphertext hash mismatch");
const base::Error kErrMediaMac = base::Error::Sentinel("media MAC mismatch");
const base::Error kErrMediaPlainHash = base::Error::Sentinel("media plaintext hash mismatch");
// Given for every failure of cbc(), so the encrypting side can return it as well.
const base::Error kErrMediaBadCiphertext = base::Error::Sentinel("media ciphertext does not decrypt");

namespace {

// Of the 112 bytes expand() uses the first 80: 0-15 IV, 16-47 AES key, 48-79 MAC key. The last 32
// are derived but not read.
constexpr std::size_t kExpandedSize = 112;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kMacKeySize = 32;

struct MediaKeys {
  base::Bytes iv, aesKey, macKey;
};

// The label goes in as HKDF info, so the same media key gives unrelated keys for an image and a
// video. No salt is set. The key's length is not checked here.
base::Result<MediaKeys> expand(std::span<const std::uint8_t> mediaKey, const MediaType& type) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  base::Bytes out(kExpandedSize);
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), mediaKey.data(), static_cast<int>(mediaKey.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(type.label.data()),
                                  static_cast<int>(type.label.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return base::Failf("sim: media key expansion failed");
  }
  MediaKeys k;
  auto at = out.begin();
  k.iv.assign(at, at + kIvSize);
  k.aesKey.assign(at + kIvSize, at + kIvSize + kAesKeySize);
  k.macKey.assign(at + kIvSize + kAesKeySize, at + kIvSize + kAesKeySize + kMacKeySize);
  return k;
}

// The IV is put before the ciphertext so that a changed IV breaks the tag too. HMAC-SHA256 gives
// 32 bytes, of which the first kMediaMacSize are kept.
base::Bytes mac(const MediaKeys& k, std::span<const std::uint8_t> ciphertext) {
  base::Bytes data(k.iv);
  data.insert(data.end(), ciphertext.begin(), ciphertext.end());
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.macKey.data(), static_cast<int>(k.macKey.size()), data.data(), data.size(),
       full, &n);
  return base::Bytes(full, full + kMediaMacSize);
}

// AES-256-CBC with PKCS#7 padding, either way.
base::Result<base::Bytes> cbc(const MediaKeys& k, std::span<const std::uint8_t> in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes when encrypting, so one extra block is enough: 20 bytes become 32,
  // and 32 become 48.
  base::Bytes out(in.size() + kIvSize);
  int n1 = 0, n2 = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.aesKey.data(), k.iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return base::Fail(kErrMediaBadCiphertext);
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. It does
// not stop at the first difference, so its time does not tell where the inputs differ.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

base::Bytes Sha256(std::span<const std::uint8_t> data) {
  base::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string MediaToken(std::span<const std::uint8_t> fileEncSHA256) {
  return base::base64Encode(fileEncSHA256, base::Base64::kURL);
}

base::Result<EncryptedMedia> EncryptMedia(std::span<const std::uint8_t> plaintext,
                                          const MediaType& type,
                                          std::span<const std::uint8_t> mediaKey) {
  EncryptedMedia m;
  // A key of any other length, the empty default included, is not used and a random one takes its
  // place; the caller reads the key in use from the result.
  if (mediaKey.size() == kMediaKeySize) {
    m.mediaKey.assign(mediaKey.begin(), mediaKey.end());
  } else {
    m.mediaKey.resize(kMediaKeySize);
    if (RAND_bytes(m.mediaKey.data(), static_cast<int>(m.mediaKey.size())) != 1) {
      return base::Failf("sim: no random bytes for a media key");
    }
  }
  auto keys = expand(m.mediaKey, type);
  if (!keys) return base::Fail(keys.error());
  auto ct = cbc(*keys, plaintext, true);
  if (!ct) return base::Fail(ct.error());
  m.file = std::move(*ct);
  // The tag is computed before it is appended, since it covers the ciphertext alone, whereas
  // fileEncSHA256 below covers both. A 20-byte plaintext gives 32 + 10 = 42 bytes.
  const base::Bytes tag = mac(*keys, m.file);
  m.file.insert(m.file.end(), tag.begin(), tag.end());
  m.fileSHA256 = Sha256(plaintext);
  m.fileEncSHA256 = Sha256(m.file);
  m.fileLength = plaintext.size();
  return m;
}

base::Result<base::Bytes> DecryptMedia(std::span<const std::uint8_t> file,
                                       std::span<const std::uint8_t> mediaKey,
                                       const MediaType& type,
                                       std::span<const std::uint8_t> fileEncSHA256,
                                       std::span<const std::uint8_t> fileSHA256) {
  // A file of exactly 10 bytes would be all MAC and no ciphertext, so it is refused too; past this
  // check the subtraction below cannot wrap.
  if (file.size() <= kMediaMacSize) return base::Fail(kErrMediaTooShort);
  if (!equal(Sha256(file), fileEncSHA256)) return base::Fail(kErrMediaEncHash);
  auto keys = expand(mediaKey, type);
  if (!keys) return base::Fail(keys.error());
  const auto ciphertext = file.first(file.size() - kMediaMacSize);
  // Checked before decrypting, so a wrong media key or type normally shows up as a MAC mismatch
  // and not as bad padding.
  if (!equal(mac(*keys, ciphertext), file.last(kMediaMacSize))) return base::Fail(kErrMediaMac);
  auto plain = cbc(*keys, ciphertext, false);
  if (!plain) return base::Fail(plain.error());
  if (!equal(Sha256(*plain), fileSHA256)) return base::Fail(kErrMediaPlainHash);
  return plain;
}

}  // namespace velkor::sim::wa
