// The client's fixed error values for connecting; the errors of requests come with them.
#pragma once

#include "base/error.h"
#include "corvane/iq/errors.h"

namespace corvane {

extern const base::Error kErrClientIsNil;             // "client is nil"
extern const base::Error kErrAlreadyConnected;        // "websocket is already connected"
extern const base::Error kErrHandshakeTimedOut;       // "timed out waiting for handshake response"
// A connect while the service's root certificate key is not configured.
extern const base::Error kErrNoServiceRoot;

}  // namespace corvane
