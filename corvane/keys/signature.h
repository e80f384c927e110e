// A Curve25519 (XEdDSA) signature as a value: what the device's signed prekey carries and what
// the server certificate chain is checked against. Making and checking signatures is the Signal
// binding's work (corvane/signal/xeddsa.h); this header only names the 64 bytes, so that the
// records below the binding can hold one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::xeddsa {

inline constexpr std::size_t kSignatureSize = 64;
using Signature = std::array<std::uint8_t, kSignatureSize>;

}  // namespace corvane::xeddsa
