// The primitives the protocol library asks its host for (random bytes, HMAC-SHA256, SHA-512,
// AES-CBC/CTR), made with OpenSSL 3. Installed once, on the library context (library.h).
#pragma once

extern "C" {
#include <signal/signal_protocol.h>
}

namespace corvane::signal {

// The provider's callbacks; they keep no state of their own, so one value serves every caller.
signal_crypto_provider OpenSSLCryptoProvider();

}  // namespace corvane::signal
