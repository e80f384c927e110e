// The check of the certificate chain the server sends inside the Noise handshake: a leaf
// certificate for the server's static key, signed by an intermediate, signed by the service's
// root key.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/time.h"
#include "corvane/service.h"

namespace corvane::socket {

// Verifies the encoded CertChain `certificate` against `serverStatic` (the decrypted static key
// of the server) at time `now`, with the root key and serial of `config`. Fails with a text
// naming the first problem; fails always while the root key is not configured.
base::Status verifyServerCert(std::span<const std::uint8_t> certificate,
                              std::span<const std::uint8_t> serverStatic,
                              const ServiceConfig& config, base::Time now);

}  // namespace corvane::socket
