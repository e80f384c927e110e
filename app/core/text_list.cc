#include "app/core/text_list.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace velkor {
namespace {

// The header byte of an entry: the kind in its top bits, the length in bytes below.
constexpr std::uint8_t kRawMax = 0x7F;        // 0..127: the text as it is, that many bytes
constexpr std::uint8_t kLowerHex = 0x80;      // 0x80 + n: n bytes, read back as lowercase hex
constexpr std::uint8_t kUpperHex = 0xC0;      // 0xC0 + n: n bytes, read back as uppercase hex
constexpr std::uint8_t kLongRaw = 0xFF;       // 4 bytes of length (little-endian), then the text
constexpr std::size_t kLowerHexMax = 0x3F;    // bytes
constexpr std::size_t kUpperHexMax = 0x3E;

int nibble(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allHex(std::string_view text, bool upper) {
  for (char c : text)
    if (nibble(c, upper) < 0) return false;
  return true;
}

void putLength(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::uint32_t getLength(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The one encoding of `text`, so that equal texts have equal entries.
void encodeEntry(std::string_view text, std::string& out) {
  const bool even = !text.empty() && text.size() % 2 == 0;
  const std::size_t packed = text.size() / 2;
  bool upper = false;
  bool hex = false;
  if (even && packed <= kLowerHexMax && allHex(text, false)) {
    hex = true;
  } else if (even && packed <= kUpperHexMax && allHex(text, true)) {
    hex = upper = true;
  }
  if (hex) {
    out.push_back(static_cast<char>((upper ? kUpperHex : kLowerHex) + packed));
    for (std::size_t i = 0; i < packed; ++i) {
      out.push_back(static_cast<char>(nibble(text[2 * i], upper) << 4 |
                                      nibble(text[2 * i + 1], upper)));
    }
    return;
  }
  if (text.size() <= kRawMax) {
    out.push_back(static_cast<char>(text.size()));
  } else {
    out.push_back(static_cast<char>(kLongRaw));
    putLength(out, static_cast<std::uint32_t>(text.size()));
  }
  out.append(text);
}

// The whole entry at `p` (header included), in bytes.
std::size_t entrySize(const std::uint8_t* p) {
  const std::uint8_t h = *p;
  if (h <= kRawMax) return 1 + h;
  if (h == kLongRaw) return 5 + getLength(p + 1);
  return 1 + (h < kUpperHex ? h - kLowerHex : h - kUpperHex);
}

std::string decodeEntry(const std::uint8_t* p) {
  const std::uint8_t h = *p;
  if (h <= kRawMax) return std::string(reinterpret_cast<const char*>(p + 1), h);
  if (h == kLongRaw) return std::string(reinterpret_cast<const char*>(p + 5), getLength(p + 1));
  const bool upper = h >= kUpperHex;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const std::size_t n = upper ? h - kUpperHex : h - kLowerHex;
  std::string text(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    text[2 * i] = digits[p[1 + i] >> 4];
    text[2 * i + 1] = digits[p[1 + i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string TextList::const_iterator::operator*() const { return decodeEntry(at_); }

TextList::const_iterator& TextList::const_iterator::operator++() {
  at_ += entrySize(at_);
  return *this;
}

TextList::TextList(std::initializer_list<std::string_view> texts) { *this = texts; }

TextList::TextList(const std::vector<std::string>& texts) {
  std::string entries;
  for (const std::string& t : texts) encodeEntry(t, entries);
  assignEncoded(entries);
}

TextList::TextList(const TextList& o) { assignEncoded(o.encoded()); }
TextList::TextList(TextList&& o) noexcept = default;
TextList& TextList::operator=(TextList&& o) noexcept = default;

TextList& TextList::operator=(const TextList& o) {
  if (this != &o) assignEncoded(o.encoded());
  return *this;
}

TextList& TextList::operator=(std::initializer_list<std::string_view> texts) {
  std::string entries;
  for (std::string_view t : texts) encodeEntry(t, entries);
  assignEncoded(entries);
  return *this;
}

std::size_t TextList::bytes() const { return bytes_ ? getLength(bytes_.get()) : 0; }

std::string_view TextList::encoded() const {
  return bytes_ ? std::string_view(reinterpret_cast<const char*>(data()), bytes()) : std::string_view();
}

void TextList::assignEncoded(std::string_view entries) {
  if (entries.empty()) {
    bytes_.reset();
    return;
  }
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(sizeof(std::uint32_t) + entries.size());
  std::string length;
  putLength(length, static_cast<std::uint32_t>(entries.size()));
  std::memcpy(block.get(), length.data(), sizeof(std::uint32_t));
  std::memcpy(block.get() + sizeof(std::uint32_t), entries.data(), entries.size());
  bytes_ = std::move(block);
}

std::size_t TextList::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

std::string TextList::back() const {
  const std::uint8_t* last = nullptr;
  for (auto it = begin(); it != end(); ++it) last = it.at_;
  return decodeEntry(last);
}

bool TextList::contains(std::string_view text) const {
  std::string wanted;
  encodeEntry(text, wanted);
  for (auto it = begin(); it != end(); ++it) {
    const std::size_t n = entrySize(it.at_);
    if (n == wanted.size() && std::memcmp(it.at_, wanted.data(), n) == 0) return true;
  }
  return false;
}

void TextList::push_back(std::string_view text) {
  std::string entries(encoded());
  encodeEntry(text, entries);
  assignEncoded(entries);
}

void TextList::append(const TextList& more) {
  if (more.empty()) return;
  std::string entries(encoded());
  entries.append(more.encoded());
  assignEncoded(entries);
}

void TextList::keepLast(std::size_t count) {
  std::size_t n = size();
  if (n <= count) return;
  auto it = begin();
  for (; n > count; --n) ++it;
  const std::string_view all = encoded();
  assignEncoded(all.substr(static_cast<std::size_t>(it.at_ - data())));
}

void TextList::eraseAll(std::string_view text) {
  std::string wanted;
  encodeEntry(text, wanted);
  std::string kept;
  for (auto it = begin(); it != end(); ++it) {
    const std::string_view entry(reinterpret_cast<const char*>(it.at_), entrySize(it.at_));
    if (entry != wanted) kept.append(entry);
  }
  if (kept.size() != bytes()) assignEncoded(kept);
}

void TextList::eraseLast(std::string_view text) {
  std::string wanted;
  encodeEntry(text, wanted);
  const std::uint8_t* last = nullptr;
  for (auto it = begin(); it != end(); ++it) {
    const std::string_view entry(reinterpret_cast<const char*>(it.at_), entrySize(it.at_));
    if (entry == wanted) last = it.at_;
  }
  if (!last) return;
  const std::string_view all = encoded();
  const auto at = static_cast<std::size_t>(last - data());
  std::string kept(all.substr(0, at));
  kept.append(all.substr(at + wanted.size()));
  assignEncoded(kept);
}

bool operator==(const TextList& a, const TextList& b) { return a.encoded() == b.encoded(); }

bool operator==(const TextList& a, const std::vector<std::string>& b) {
  auto it = a.begin();
  for (const std::string& t : b) {
    if (it == a.end() || *it != t) return false;
    ++it;
  }
  return it == a.end();
}

void to_json(nlohmann::ordered_json& j, const TextList& v) {
  j = nlohmann::ordered_json::array();
  auto& items = j.get_ref<nlohmann::ordered_json::array_t&>();
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(*it);
}

void from_json(const nlohmann::ordered_json& j, TextList& v) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) {
    // The error the list's earlier form (std::vector<std::string>) gave.
    (void)j.get<std::vector<std::string>>();
  }
  std::string entries;
  for (const auto& item : j) {
    if (!item.is_string()) (void)item.get<std::string>();
    encodeEntry(item.get_ref<const std::string&>(), entries);
  }
  v.assignEncoded(entries);
}

}  // namespace velkor
