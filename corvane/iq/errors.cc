#include "corvane/iq/errors.h"

#include <fmt/format.h>

namespace corvane {

const base::Error kErrNotConnected = base::Error::Sentinel("websocket not connected");
const base::Error kErrIQTimedOut = base::Error::Sentinel("info query timed out");
const base::Error kErrNoSession = base::Error::Sentinel("the store doesn't contain a device JID");

std::string IQError::text() const {
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, Text);
  if (ErrorNode) return fmt::format("info query returned unknown error: {}", ErrorNode->String());
  if (RawNode) return fmt::format("info query returned unexpected response: {}", RawNode->String());
  return "unknown info query error";
}

bool IQErrorMatches(const IQError& a, const IQError& b) {
  if (a.Code != 0 && b.Code != 0) return a.Code == b.Code && a.Text == b.Text;
  if (a.ErrorNode && b.ErrorNode) return a.ErrorNode->String() == b.ErrorNode->String();
  return false;
}

bool IsIQError(const base::Error& err, const IQError& target) {
  const IQError* e = err.As<IQError>();
  return e != nullptr && IQErrorMatches(*e, target);
}

const IQError kIQForbidden{.Code = 403, .Text = "forbidden"};
const IQError kIQItemNotFound{.Code = 404, .Text = "item-not-found"};

std::string DisconnectedError::text() const {
  return fmt::format("websocket disconnected before {} returned response", Action);
}

std::string ElementMissingError::text() const {
  return fmt::format("missing <{}> element in {}", Tag, In);
}

}  // namespace corvane
