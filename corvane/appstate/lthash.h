// The summation hash over every live value MAC of a collection: a set hash that can be updated
// one element at a time, in any order. Each 32-byte value MAC is expanded to 128 bytes and added
// to (or subtracted from) the hash as 64 little-endian 16-bit words, modulo 2^16, so adding and
// then subtracting the same MAC leaves the hash as it was.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"

namespace corvane::appstate {

using Hash128 = std::array<std::uint8_t, 128>;

// Removes every MAC of `subtract` from `hash`, then adds every MAC of `add`. The MACs are the
// value MACs of mutations, of any length HKDF accepts (32 bytes on the wire).
void SubtractThenAdd(Hash128& hash, std::span<const base::Bytes> subtract,
                     std::span<const base::Bytes> add);

// The same over MACs held elsewhere (the blobs of a decoded batch), without copying them.
using MACView = std::span<const std::uint8_t>;
void SubtractThenAddViews(Hash128& hash, std::span<const MACView> subtract,
                          std::span<const MACView> add);

}  // namespace corvane::appstate
