// HMAC with its algorithm looked up once and its context kept, for the thousands of short MACs
// of one snapshot: OpenSSL's one-shot HMAC fetches the algorithm (under a global lock) and
// builds and frees a context on every call, which costs more than the hashing of a record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace corvane::appstate {

class HMAC {
 public:
  enum class Digest { kSHA256, kSHA512 };

  explicit HMAC(Digest digest);
  ~HMAC();
  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;

  // Starts a MAC under `key` (at most 64 bytes); a key equal to the previous one skips its setup.
  void Init(std::span<const std::uint8_t> key);
  void Update(std::span<const std::uint8_t> data);
  // Ends the MAC, writing its first out.size() bytes (at most the digest size) to `out`.
  void Final(std::span<std::uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::array<std::uint8_t, 64> key_{};
  std::size_t keySize_ = 0;
  bool keyed_ = false;
};

}  // namespace corvane::appstate
