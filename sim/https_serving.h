// What the stand-ins that answer over https share: the server identity a test or velkor-sim
// hands them, the httplib server built from it, and the pseudo-headers httplib adds to every
// request it hands a handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace velkor::sim {

// A server identity for https: a certificate valid for 127.0.0.1 and its private key, in PEM.
struct TLSIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// An https server with `identity`'s certificate; the server keeps its own references to both.
// Fails when either is not PEM or the pair is refused. `who` names the stand-in in the error
// text ("the Gemini stand-in").
base::Result<std::unique_ptr<httplib::Server>> makeHTTPSServer(const TLSIdentity& identity,
                                                               std::string_view who);

// REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR, LOCAL_PORT: httplib adds them as request headers, the
// client never sent them.
bool isPseudoHeader(std::string_view name);

}  // namespace velkor::sim
