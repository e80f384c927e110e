// A text a record keeps, most often empty or short: one pointer in the record and, when not
// empty, one exactly sized block (its length, then its bytes). A std::string takes 32 bytes in
// the record whether it holds anything or not. Reads as a std::string_view; compares with any
// text.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view text) { assign(text); }  // NOLINT: stands for a text
  CompactText(const std::string& text) { assign(text); }  // NOLINT
  CompactText(const char* text) { assign(text); }  // NOLINT
  CompactText(const CompactText& o) { assign(o.view()); }
  CompactText(CompactText&&) noexcept = default;
  CompactText& operator=(const CompactText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  CompactText& operator=(CompactText&&) noexcept = default;
  CompactText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  CompactText& operator=(const std::string& text) { return *this = std::string_view(text); }
  CompactText& operator=(const char* text) { return *this = std::string_view(text); }

  std::string_view view() const {
    if (!block_) return {};
    std::uint32_t n;
    std::memcpy(&n, block_.get(), sizeof n);
    return {block_.get() + sizeof n, n};
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as its text
  std::string str() const { return std::string(view()); }
  bool empty() const { return !block_; }
  std::size_t size() const { return view().size(); }
  void clear() { block_.reset(); }

  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }

 private:
  void assign(std::string_view text) {
    if (text.empty()) {
      block_.reset();
      return;
    }
    const auto n = static_cast<std::uint32_t>(text.size());
    auto block = std::make_unique_for_overwrite<char[]>(sizeof n + n);
    std::memcpy(block.get(), &n, sizeof n);
    std::memcpy(block.get() + sizeof n, text.data(), n);
    block_ = std::move(block);
  }

  std::unique_ptr<char[]> block_;
};

// As a JSON string; wrong types throw nlohmann's type_error.
void to_json(nlohmann::ordered_json& j, const CompactText& v);
void from_json(const nlohmann::ordered_json& j, CompactText& v);

}  // namespace velkor
