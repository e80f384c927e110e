// Test helper: login and registration payloads as this program's client must send them, built
// from the shared schema, for tests of the stand-in's server side to start from and spoil.
#pragma once

#include <cstdint>

#include "base/encoding.h"
#include "sim/wa/x25519.h"

namespace corvane::proto {
class ClientPayload;
}

namespace velkor::sim::wa::testing {

// The base payload with the login fields of device `device` of phone `username`.
corvane::proto::ClientPayload LoginPayload(std::uint64_t username, std::uint32_t device);
// The base payload with pairing data for `identity` and a signed prekey (id 1) it signs.
corvane::proto::ClientPayload RegistrationPayload(const CurveKeyPair& identity,
                                                  std::uint32_t registrationId = 0x01020304);
base::Bytes Encode(const corvane::proto::ClientPayload& payload);

}  // namespace velkor::sim::wa::testing
