// A value that most records leave empty, held out of line: a record without it pays for one
// pointer instead of the whole value. An empty value is not kept at all, so reading one back
// gives a default T. T has empty(), which says when it is.
#pragma once

#include <memory>
#include <utility>

namespace velkor {

template <class T>
class OutOfLine {
 public:
  OutOfLine() = default;
  OutOfLine(T v) { *this = std::move(v); }  // NOLINT: stands for T
  OutOfLine(const OutOfLine& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(const OutOfLine& o) {
    if (this != &o) value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(T v) {
    if (v.empty()) {
      value_.reset();
    } else if (value_) {
      *value_ = std::move(v);
    } else {
      value_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }

  const T& get() const { return value_ ? *value_ : kEmpty; }
  operator const T&() const { return get(); }  // NOLINT: reads as the T it holds
  const T* operator->() const { return &get(); }
  bool empty() const { return !value_; }

  friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return a.get() == b.get(); }

 private:
  static inline const T kEmpty{};
  std::unique_ptr<T> value_;
};

}  // namespace velkor
