#include "corvane/appstate/hmac.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::appstate {

struct HMAC::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  std::size_t size = 0;
};

namespace {

// OpenSSL fails here only when it is out of memory or misbuilt; no MAC can be trusted then.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

HMAC::HMAC(Digest digest) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  check(state_->mac != nullptr);
  state_->ctx = EVP_MAC_CTX_new(state_->mac);
  check(state_->ctx != nullptr);
  char name[] = "SHA2-256";
  char name512[] = "SHA2-512";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       digest == Digest::kSHA256 ? name : name512, 0),
      OSSL_PARAM_construct_end()};
  check(EVP_MAC_CTX_set_params(state_->ctx, params) == 1);
  state_->size = digest == Digest::kSHA256 ? 32 : 64;
}

HMAC::~HMAC() {
  EVP_MAC_CTX_free(state_->ctx);
  EVP_MAC_free(state_->mac);
  OPENSSL_cleanse(key_.data(), key_.size());
}

void HMAC::Init(std::span<const std::uint8_t> key) {
  check(key.size() <= key_.size());
  if (keyed_ && key.size() == keySize_ && std::equal(key.begin(), key.end(), key_.begin())) {
    check(EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) == 1);  // the same key again
    return;
  }
  // An empty key is the all-zero block to HMAC; OpenSSL takes no empty key, so say it in full.
  static constexpr std::array<std::uint8_t, 1> kZero{};
  const auto given = key.empty() ? std::span<const std::uint8_t>(kZero) : key;
  check(EVP_MAC_init(state_->ctx, given.data(), given.size(), nullptr) == 1);
  std::copy(key.begin(), key.end(), key_.begin());
  keySize_ = key.size();
  keyed_ = true;
}

void HMAC::Update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  check(EVP_MAC_update(state_->ctx, data.data(), data.size()) == 1);
}

void HMAC::Final(std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 64> full{};
  std::size_t written = 0;
  check(EVP_MAC_final(state_->ctx, full.data(), &written, full.size()) == 1 &&
        written == state_->size && out.size() <= written);
  std::copy_n(full.begin(), out.size(), out.begin());
  OPENSSL_cleanse(full.data(), full.size());
}

}  // namespace corvane::appstate
