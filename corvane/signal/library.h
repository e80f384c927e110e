// The protocol library's one process-wide context, and the small owning wrappers over its
// reference-counted types that every file of the binding uses. Internal to corvane/signal: the
// rest of the program sees only signal.h and xeddsa.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/keys/records.h"

extern "C" {
#include <signal/curve.h>
#include <signal/signal_protocol.h>
}

namespace corvane::signal {

// The library encodes Curve25519 public keys with this type byte in front.
inline constexpr std::uint8_t kDjbType = 0x05;

// The context every library call takes: created on first use with the OpenSSL crypto provider
// (crypto_provider.h) and the library's lock installed, and never destroyed. Null only when the
// library could not be set up; callers turn that into an error.
//
// The lock is one process-wide recursive mutex that the library takes around its
// read-modify-write sequences on session and sender-key state; the store callbacks run under it.
signal_context* LibraryContext();

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) signal_type_unref(reinterpret_cast<signal_type_base*>(p));
  }
};
// An owned reference to one of the library's counted objects.
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct BufferFree {
  void operator()(signal_buffer* b) const {
    if (b) signal_buffer_free(b);
  }
};
using Buffer = std::unique_ptr<signal_buffer, BufferFree>;

base::Bytes bytesOf(const signal_buffer* b);

// A pointer the library may read `size()` bytes from: never null, even for an empty span (the
// library refuses null input).
const std::uint8_t* dataOrEmpty(std::span<const std::uint8_t> s);

// The library's forms of corvane's keys. Fail on keys the library refuses.
base::Result<Ref<ec_public_key>> publicKey(const keys::Key& key);
base::Result<Ref<ec_key_pair>> keyPair(const KeyPair& kp);

}  // namespace corvane::signal
