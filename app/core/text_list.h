// A short list of short texts (message IDs, reply hashes) held in one exactly sized block, for
// the lists every conversation record keeps: as a std::vector of std::strings, each entry costs
// a 32-byte string and a heap block, and ten thousand records of them outweigh the rest of the
// program. Changing the list builds a new block: fine for lists changed once per reply.
//
// Each entry is a header byte and its bytes. Texts of hex digits of one case and even length
// (the hashes this program writes, the IDs phones give messages) are kept as their binary
// value, half the size; anything else is kept as it is. Every entry reads back exactly as it
// went in. Reading hands out copies (std::string), not references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

class TextList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator() = default;
    std::string operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class TextList;
    explicit const_iterator(const std::uint8_t* at) : at_(at) {}
    const std::uint8_t* at_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = std::string;
  using size_type = std::size_t;

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);
  explicit TextList(const std::vector<std::string>& texts);
  TextList(const TextList& o);
  TextList(TextList&& o) noexcept;
  TextList& operator=(const TextList& o);
  TextList& operator=(TextList&& o) noexcept;
  TextList& operator=(std::initializer_list<std::string_view> texts);

  const_iterator begin() const { return const_iterator(bytes_ ? data() : nullptr); }
  const_iterator end() const { return const_iterator(bytes_ ? data() + bytes() : nullptr); }
  // Counts by walking the entries: the lists are short.
  std::size_t size() const;
  bool empty() const { return bytes() == 0; }
  // REQUIRES: not empty.
  std::string front() const { return *begin(); }
  std::string back() const;
  bool contains(std::string_view text) const;

  void push_back(std::string_view text);
  void append(const TextList& more);
  void clear() { bytes_.reset(); }
  // Drops the oldest entries beyond the newest `count`.
  void keepLast(std::size_t count);
  // Removes every entry equal to `text`, or only the newest one.
  void eraseAll(std::string_view text);
  void eraseLast(std::string_view text);

  friend bool operator==(const TextList& a, const TextList& b);
  friend bool operator==(const TextList& a, const std::vector<std::string>& b);
  friend void from_json(const nlohmann::ordered_json& j, TextList& v);

 private:
  // The block: the entries' length in bytes (4 bytes), then the entries. Null when empty.
  std::size_t bytes() const;
  const std::uint8_t* data() const { return bytes_.get() + sizeof(std::uint32_t); }
  // Replaces the entries with `entries` (encoded already).
  void assignEncoded(std::string_view entries);
  std::string_view encoded() const;

  std::unique_ptr<std::uint8_t[]> bytes_;
};

// As a JSON array of strings; null reads as empty; anything else throws nlohmann's type_error.
void to_json(nlohmann::ordered_json& j, const TextList& v);
void from_json(const nlohmann::ordered_json& j, TextList& v);

}  // namespace velkor
