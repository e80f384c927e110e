#include "sim/wa/app_state_crypto.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace velkor::sim::wa {

namespace {

constexpr std::string_view kMutationKeysInfo = "WhatsApp Mutation Keys";
constexpr std::string_view kPatchIntegrityInfo = "WhatsApp Patch Integrity";

base::Result<base::Bytes> hkdf(std::span<const std::uint8_t> key, std::string_view info,
                               std::size_t size) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  base::Bytes out(size);
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return base::Failf("sim: HKDF ({}) failed", info);
  }
  return out;
}

base::Bytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return base::Bytes(out, out + n);
}

void append(base::Bytes& to, std::span<const std::uint8_t> b) { to.insert(to.end(), b.begin(), b.end()); }
void append(base::Bytes& to, std::string_view s) { to.insert(to.end(), s.begin(), s.end()); }
void appendBigEndian(base::Bytes& to, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) to.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

base::Result<MutationKeys> ExpandMutationKeys(std::span<const std::uint8_t> keyData) {
  auto out = hkdf(keyData, kMutationKeysInfo, 5 * kAppStateKeySize);
  if (!out) return base::Fail(out.error());
  MutationKeys k;
  AppStateKey* parts[] = {&k.index, &k.valueEncryption, &k.valueMac, &k.snapshotMac, &k.patchMac};
  auto at = out->begin();
  for (AppStateKey* p : parts) {
    std::copy(at, at + kAppStateKeySize, p->begin());
    at += kAppStateKeySize;
  }
  return k;
}

base::Status LTHash::Add(std::span<const std::uint8_t> valueMac) { return mix(valueMac, true); }
base::Status LTHash::Subtract(std::span<const std::uint8_t> valueMac) { return mix(valueMac, false); }

base::Status LTHash::mix(std::span<const std::uint8_t> valueMac, bool add) {
  auto expanded = hkdf(valueMac, kPatchIntegrityInfo, kLTHashSize);
  if (!expanded) return base::Fail(expanded.error());
  for (std::size_t i = 0; i < kLTHashSize; i += 2) {
    const auto word = static_cast<std::uint16_t>(bytes_[i] | (bytes_[i + 1] << 8));
    const auto other = static_cast<std::uint16_t>((*expanded)[i] | ((*expanded)[i + 1] << 8));
    const auto sum = static_cast<std::uint16_t>(add ? word + other : word - other);
    bytes_[i] = static_cast<std::uint8_t>(sum);
    bytes_[i + 1] = static_cast<std::uint8_t>(sum >> 8);
  }
  return {};
}

base::Bytes IndexMac(const MutationKeys& keys, std::string_view indexJSON) {
  return hmac(EVP_sha256(), keys.index, base::asBytes(indexJSON));
}

base::Result<base::Bytes> EncryptMutationValue(const MutationKeys& keys,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> iv) {
  if (iv.size() != kAppStateIvSize) return base::Failf("sim: a mutation IV has 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  base::Bytes out(iv.begin(), iv.end());
  out.resize(iv.size() + plaintext.size() + kAppStateIvSize);
  int n1 = 0, n2 = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.valueEncryption.data(),
                         iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + iv.size(), &n1, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + iv.size() + n1, &n2) != 1) {
    return base::Failf("sim: mutation encryption failed");
  }
  out.resize(iv.size() + static_cast<std::size_t>(n1 + n2));
  return out;
}

base::Bytes ContentMac(const MutationKeys& keys, int operation,
                       std::span<const std::uint8_t> keyID,
                       std::span<const std::uint8_t> ivAndCiphertext) {
  base::Bytes data{static_cast<std::uint8_t>(operation + 1)};
  append(data, keyID);
  append(data, ivAndCiphertext);
  appendBigEndian(data, keyID.size() + 1);
  base::Bytes full = hmac(EVP_sha512(), keys.valueMac, data);
  full.resize(kValueMacSize);
  return full;
}

base::Bytes SnapshotMac(const MutationKeys& keys, const LTHash& hash, std::uint64_t version,
                        std::string_view collection) {
  base::Bytes data(hash.bytes().begin(), hash.bytes().end());
  appendBigEndian(data, version);
  append(data, collection);
  return hmac(EVP_sha256(), keys.snapshotMac, data);
}

base::Bytes PatchMac(const MutationKeys& keys, std::span<const std::uint8_t> snapshotMac,
                     const std::vector<base::Bytes>& valueMacs, std::uint64_t version,
                     std::string_view collection) {
  base::Bytes data(snapshotMac.begin(), snapshotMac.end());
  for (const auto& m : valueMacs) append(data, m);
  appendBigEndian(data, version);
  append(data, collection);
  return hmac(EVP_sha256(), keys.patchMac, data);
}

}  // namespace velkor::sim::wa
