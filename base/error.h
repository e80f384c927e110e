// Errors are values. An Error carries its text, an optional wrapped cause and an identity:
// fixed error values (declared once with Error::Sentinel) are recognised by identity through
// any number of wrappings, and typed errors carry a payload that As<T>() finds again.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A fixed error value: copies of it are the same error for Is().
  static Error Sentinel(std::string text);

  // A typed error: T must provide `std::string text() const`. As<T>() returns the payload.
  template <class T>
  static Error Typed(T value) {
    auto payload = std::make_shared<const T>(std::move(value));
    std::string text = payload->text();
    return Error(std::move(text), nullptr, std::shared_ptr<const void>(payload, payload.get()),
                 &typeid(T));
  }

  // "prefix: cause" with the cause kept for Is()/As().
  static Error Wrap(const Error& cause, std::string_view prefix);
  // A complete text (usually formatted with the cause inside it) that wraps the cause.
  static Error WrapText(const Error& cause, std::string text);

  const std::string& text() const { return rep_->text; }
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or one it wraps is `target` (same Sentinel, or the same copy).
  bool Is(const Error& target) const;

  // The payload of the first error in the chain that was made by Typed<T>, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->rep_->type != nullptr && *e->rep_->type == typeid(T)) {
        return static_cast<const T*>(e->rep_->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  Error(std::string text, std::shared_ptr<const Error> cause, std::shared_ptr<const void> payload,
        const std::type_info* type);

  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Formats a new error: base::Errorf("bad length {}", n).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a text that mentions the cause and wraps it:
// base::Wrapf(err, "failed to send usync query: {}", err).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::WrapText(cause, fmt::format(format, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
