// Strict decimal and boolean parsing for texts that come from the network (addresses and stanza
// attributes). Errors read `parsing "<text>": invalid syntax` or `... value out of range`, so a
// caller can wrap them into its own message.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvane {

// An unsigned decimal that fits in `bits` bits (1..64). Only the digits 0-9 are accepted, with
// an optional leading "+".
base::Result<std::uint64_t> ParseUint(std::string_view text, int bits = 64);

// A signed 64-bit decimal with an optional leading "+" or "-".
base::Result<std::int64_t> ParseInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
base::Result<bool> ParseBool(std::string_view text);

}  // namespace corvane
