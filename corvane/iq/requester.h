// What the layers above the connection need of it: send a stanza, and send an iq request and
// wait for its answer. Prekeys, user lookup, media and the other layers take a Requester rather
// than the whole client.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "corvane/binary/node.h"
#include "corvane/types/jid.h"

namespace corvane {

// One iq request.
struct InfoQuery {
  std::string Namespace;  // xmlns
  std::string Type;       // "get" or "set"
  std::optional<JID> To;
  std::optional<JID> Target;
  std::string ID;     // generated when empty
  std::string SMaxID;
  NodeContent Content;
  std::chrono::nanoseconds Timeout{0};  // 0: the default of 75 seconds
  bool NoRetry = false;                 // a broken connection fails it instead of re-sending
};

class Requester {
 public:
  virtual ~Requester() = default;

  // Sends `query` and waits for the answer: the "result" iq. An "error" iq fails with an
  // IQError; a connection that breaks while waiting re-sends the request once on the next
  // connection (unless NoRetry), else DisconnectedError; kErrIQTimedOut after the time-out;
  // `ctx`'s error when it ends first.
  virtual base::Result<Node> SendIQ(const base::Context& ctx, InfoQuery query) = 0;
  // Sends one stanza. kErrNotConnected without a connection.
  virtual base::Status SendNode(const base::Context& ctx, const Node& node) = 0;
};

// The address of requests meant for the server itself.
inline JID ServerJID() { return NewJID("", DefaultUserServer); }

}  // namespace corvane
