// The errors of requests: the fixed values and the typed errors a request's caller tests for.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "corvane/binary/node.h"

namespace corvane {

extern const base::Error kErrNotConnected;  // "websocket not connected"
extern const base::Error kErrIQTimedOut;    // "info query timed out"
// A request that needs the linked device's own address, before the device is linked.
extern const base::Error kErrNoSession;  // "the store doesn't contain a device JID"

// An iq answered with an error, or with something that is no answer. Match with Is() against
// the predefined values below (kErrIQForbidden, kErrIQItemNotFound) through IQErrorMatches.
struct IQError {
  int Code = 0;
  std::string Text;
  std::shared_ptr<const Node> ErrorNode;
  std::shared_ptr<const Node> RawNode;
  std::string text() const;
};
// Both codes non-zero with equal code and text, or else both error nodes rendering alike.
bool IQErrorMatches(const IQError& a, const IQError& b);
// The IQError inside `err` matches `target`.
bool IsIQError(const base::Error& err, const IQError& target);
extern const IQError kIQForbidden;     // 403 "forbidden"
extern const IQError kIQItemNotFound;  // 404 "item-not-found"

// The connection went away before a request got its answer.
struct DisconnectedError {
  using NodePtr = std::shared_ptr<const corvane::Node>;
  std::string Action;
  NodePtr Node;
  std::string text() const;  // "websocket disconnected before %s returned response"
};

// An answer that lacks an element it must carry.
struct ElementMissingError {
  std::string Tag;
  std::string In;
  std::string text() const;  // "missing <%s> element in %s"
};

}  // namespace corvane
