// The crypto provider libsignal-protocol-c asks for, over OpenSSL: random bytes, HMAC-SHA256,
// SHA-512 and AES (CBC with PKCS#5 padding, CTR). The stand-in's signatures and its peers' Signal
// stores run on it.
#pragma once

#include <signal_protocol.h>

namespace velkor::sim::wa {

// The provider's entries; the library copies the struct, so the value may be temporary.
signal_crypto_provider OpenSSLCryptoProvider();

}  // namespace velkor::sim::wa
