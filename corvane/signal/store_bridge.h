// The library's store callbacks onto corvane's ProtocolStore: for one operation, a library
// store context whose every callback reads and writes the ProtocolStore with the operation's
// StoreContext. Internal to corvane/signal.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "corvane/keys/store_context.h"
#include "corvane/signal/library.h"
#include "corvane/signal/signal.h"

namespace corvane::signal {

// One operation's link between the callbacks and the store. The first store error is kept and
// becomes the operation's error (libraryError in signal.cc reads it before the library's code).
struct StoreBridge {
  const StoreContext* ctx;
  ProtocolStore* store;
  std::optional<base::Error> err;

  // Keeps `e` if it is the first error and returns the library's generic failure code.
  int fail(base::Error e);
};

struct StoreContextFree {
  void operator()(signal_protocol_store_context* c) const {
    if (c) signal_protocol_store_context_destroy(c);
  }
};
using StoreContextPtr = std::unique_ptr<signal_protocol_store_context, StoreContextFree>;

// A library store context routed to `bridge`, which must outlive it. The callbacks the client
// never needs (storing prekeys or the signed prekey through the library, deleting or listing
// sessions) fail with an error saying so.
base::Result<StoreContextPtr> NewStoreContext(StoreBridge& bridge);

}  // namespace corvane::signal
