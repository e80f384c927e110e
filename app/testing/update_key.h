// A throw-away Ed25519 key that signs update descriptions the way the maker does, for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/update/description.h"
#include "base/encoding.h"

namespace velkor::testing {

class TestUpdateKey {
 public:
  TestUpdateKey() {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &made);
    key_.reset(made);
  }

  bool ok() const { return key_ != nullptr; }

  // 64 lower-case hex characters, as the program takes the key.
  std::string publicHex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
    return base::hexEncode(std::span<const std::uint8_t>(raw, length));
  }

  // PKCS#8 PEM, as `openssl genpkey -algorithm ed25519` writes it.
  std::string privatePEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  // Standard base64 of the signature over `text`.
  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    return base::base64Encode(std::span<const std::uint8_t>(signature, length));
  }

  // latest.json for `u`, signed at `published`.
  nlohmann::ordered_json describe(const Update& u, const std::string& published) const {
    nlohmann::ordered_json j = updateJSON(u);
    j["published"] = published;
    j["signature"] = sign(signedText(u, published));
    return j;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace velkor::testing
