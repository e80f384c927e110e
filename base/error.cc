/*
 * Builds errors as handles to a shared constant Rep, whose address is the identity that Is()
 * compares while it walks the chain of causes.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text) : Error(std::move(text), nullptr, nullptr, nullptr) {}

Error::Error(std::string text, std::shared_ptr<const Error> cause,
             std::shared_ptr<const void> payload, const std::type_info* type)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(text), std::move(cause), std::move(payload), type})) {}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  return WrapText(cause, fmt::format("{}: {}", prefix, cause.text()));
}

Error Error::WrapText(const Error& cause, std::string text) {
  // The copied cause still points to the original's Rep, so Is() recognises it through the new
  // wrapper.
  return Error(std::move(text), std::make_shared<const Error>(cause), nullptr, nullptr);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace base
