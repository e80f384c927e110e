#include "corvane/binary/encoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "corvane/binary/token/token.h"
#include "corvane/binary/token/token_table.h"

namespace corvane {

// Callers match these values with Is(). Their texts also open the reported messages, as in
// "invalid token with tag 241 at position 2", so rewording one changes what is reported.
const base::Error kErrInvalidNode = base::Error::Sentinel("invalid node");
const base::Error kErrInvalidToken = base::Error::Sentinel("invalid token with tag");
const base::Error kErrInvalidJIDType = base::Error::Sentinel("invalid JID type");
const base::Error kErrNonStringKey = base::Error::Sentinel("non-string key");
const base::Error kErrUnsupportedPayload = base::Error::Sentinel("unsupported payload type");
const base::Error kErrUnexpectedEOF = base::Error::Sentinel("unexpected end of input");
const base::Error kErrEmptyFrame = base::Error::Sentinel("empty frame");
const base::Error kErrFrameTooLarge = base::Error::Sentinel("inflated frame is too large");
const base::Error kErrStanzaTooLarge = base::Error::Sentinel("decoded stanza is too large");

namespace {

// The length byte keeps its top bit for the odd flag, leaving seven bits for the number of packed
// bytes; 127 characters need 64.
constexpr std::size_t kMaxPackedChars = 127;
constexpr std::uint64_t kMaxBinaryLength = 2'147'483'646;  // 2^31 - 2

// 15 is unused in the nibble alphabet but means F in the hex one. There the odd flag alone tells
// "ABC" from "ABCF", as both pack to 0xAB 0xCF.
constexpr std::uint8_t kNibbleFiller = 15;

// Per character: its value in the low half, and in the high half whether it is in neither
// packing alphabet (0x10), only in the nibble one (digits, '-' 10, '.' 11: 0x20) or only in the
// hex one (digits, upper-case A-F: 0x40). Digits have the same value in both.
constexpr std::uint8_t kNotPackable = 0x10;
constexpr std::uint8_t kNibbleOnly = 0x20;
constexpr std::uint8_t kHexOnly = 0x40;
constexpr std::array<std::uint8_t, 256> kPackValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotPackable;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  t['-'] = kNibbleOnly | 10;
  t['.'] = kNibbleOnly | 11;
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(kHexOnly | (c - 'A' + 10));
  return t;
}();

// Every address is matched against a few server names; they are short, and comparing them here
// costs less than a call to memcmp for each.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class Encoder {
 public:
  // Writes into `scratch`, which keeps its size (its room) from one encoding to the next.
  explicit Encoder(base::Bytes& scratch) : out_(scratch) {
    if (out_.size() < kInitialSize) out_.resize(kInitialSize);
    cur_ = out_.data();
    end_ = cur_ + out_.size();
    *cur_++ = 0;  // frame flag: never compressed on the way out
  }

  bool writeNode(const Node& node) {
    if (node.Tag.size() == 1 && node.Tag[0] == '0') {
      reserve(2);
      *cur_++ = token::kList8;
      *cur_++ = 0;
      return true;
    }
    // The header's item count is known only once the attributes are written: room is left for
    // the one-byte count, and the rare node with more than 127 attributes moves its bytes on.
    reserve(2);
    const std::size_t header = static_cast<std::size_t>(cur_ - out_.data());
    cur_ += 2;
    if (!writeString(node.Tag)) return false;
    std::size_t written = 0;
    for (const auto& [key, value] : node.Attrs) {
      if (!writes(value)) continue;
      if (!writeString(key)) return false;
      if (!writeAttr(value)) return false;
      ++written;
    }
    const bool hasContent = !std::holds_alternative<std::monostate>(node.Content);
    if (!patchListStart(header, 2 * written + 1 + (hasContent ? 1 : 0))) return false;
    if (hasContent) return writeContent(node.Content);
    return true;
  }

  // Why the last write failed.
  const base::Error& error() const { return *error_; }

  std::span<const std::uint8_t> written() const {
    return {out_.data(), static_cast<std::size_t>(cur_ - out_.data())};
  }

 private:
  // Writers return false once this holds the reason: failures are rare, and a plain flag keeps
  // the error value out of the path every byte takes.
  template <class... Args>
  bool fail(fmt::format_string<Args...> format, Args&&... args) {
    error_ = base::Errorf(format, std::forward<Args>(args)...);
    return false;
  }

  // Enough for a typical stanza (a message with its enc child) without growing.
  static constexpr std::size_t kInitialSize = 1024;

  // Makes room for `n` more bytes. Writes go through cur_, which this may move.
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) return;
    const std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  void put(std::uint8_t byte) {
    reserve(1);
    *cur_++ = byte;
  }

  // Absent values and empty texts are left out of the attribute list.
  static bool writes(const AttrValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return false;
    // Only empty text is dropped. An empty byte string or an address without a user is still sent.
    if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
    return true;
  }

  // The list header holds at most 65,535 items; a longer list cannot be framed.
  bool writeListStart(std::size_t size) {
    if (size > 0xFFFF) return fail("list is too large: {}", size);
    reserve(3);
    if (size == 0) {
      *cur_++ = token::kListEmpty;
    } else if (size <= 255) {
      *cur_++ = token::kList8;
      *cur_++ = static_cast<std::uint8_t>(size);
    } else {
      *cur_++ = token::kList16;
      writeInt(size, 2);
    }
    return true;
  }

  // Writes the header of a list of `size` items (at least 1) into the two bytes left at
  // `offset`, moving what follows them when the count needs two bytes.
  bool patchListStart(std::size_t offset, std::size_t size) {
    if (size > 0xFFFF) return fail("list is too large: {}", size);
    if (size <= 255) {
      out_[offset] = token::kList8;
      out_[offset + 1] = static_cast<std::uint8_t>(size);
      return true;
    }
    reserve(1);
    std::uint8_t* at = out_.data() + offset;
    std::memmove(at + 3, at + 2, static_cast<std::size_t>(cur_ - (at + 2)));
    ++cur_;
    at[0] = token::kList16;
    at[1] = static_cast<std::uint8_t>(size >> 8);
    at[2] = static_cast<std::uint8_t>(size);
    return true;
  }

  // REQUIRES: room for `bytes` more bytes.
  void writeInt(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *cur_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }

  template <class Int>
  bool writeDecimal(Int value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return writeString(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  bool writeAttr(const AttrValue& value) {
    struct Visitor {
      Encoder& e;
      bool operator()(std::monostate) const {
        e.put(token::kListEmpty);
        return true;
      }
      bool operator()(const std::string& text) const { return e.writeString(text); }
      bool operator()(const JID& jid) const { return e.writeJID(jid); }
      bool operator()(std::int64_t v) const { return e.writeDecimal(v); }
      bool operator()(std::uint64_t v) const { return e.writeDecimal(v); }
      bool operator()(bool v) const { return e.writeString(v ? "true" : "false"); }
      bool operator()(const base::Bytes& bytes) const { return e.writeBytes(bytes); }
    };
    return std::visit(Visitor{*this}, value);
  }

  bool writeContent(const NodeContent& content) {
    if (const auto* children = std::get_if<std::vector<Node>>(&content)) {
      if (!writeListStart(children->size())) return false;
      for (const Node& child : *children) {
        if (!writeNode(child)) return false;
      }
      return true;
    }
    if (const auto* bytes = std::get_if<base::Bytes>(&content)) return writeBytes(*bytes);
    if (const auto* text = std::get_if<std::string>(&content)) return writeString(*text);
    put(token::kListEmpty);
    return true;
  }

  // Most texts are tokens: that path is inlined where texts are written (the table itself
  // rather than token::EncodeToken, so that the lookup is inlined too); the rest is not.
  [[gnu::always_inline]] bool writeString(std::string_view text) {
    if (const token::TokenCode code = token::internal::kTokenTable.find(text); code.size != 0) {
      reserve(2);
      *cur_++ = code.bytes[0];
      if (code.size == 2) *cur_++ = code.bytes[1];
      return true;
    }
    return writeNonToken(text);
  }

  [[gnu::noinline]] bool writeNonToken(std::string_view text) {
    if (text.size() <= kMaxPackedChars && writePacked(text)) return true;
    return writeBytes(base::asBytes(text));
  }

  bool writeBytes(std::span<const std::uint8_t> bytes) {
    if (!writeByteLength(bytes.size())) return false;
    if (bytes.empty()) return true;
    reserve(bytes.size());
    // Short texts (names, ids) are copied here: a call to memcpy costs more than the copy.
    if (bytes.size() < 16) {
      for (std::uint8_t b : bytes) *cur_++ = b;
      return true;
    }
    std::memcpy(cur_, bytes.data(), bytes.size());
    cur_ += bytes.size();
    return true;
  }

  bool writeByteLength(std::size_t n) {
    reserve(5);
    if (n <= 255) {
      *cur_++ = token::kBinary8;
      *cur_++ = static_cast<std::uint8_t>(n);
    } else if (n < (std::size_t{1} << 20)) {
      *cur_++ = token::kBinary20;
      *cur_++ = static_cast<std::uint8_t>((n >> 16) & 0x0F);
      *cur_++ = static_cast<std::uint8_t>((n >> 8) & 0xFF);
      *cur_++ = static_cast<std::uint8_t>(n & 0xFF);
    } else if (n <= kMaxBinaryLength) {
      *cur_++ = token::kBinary32;
      writeInt(n, 4);
    } else {
      return fail("length is too large: {}", n);
    }
    return true;
  }

  // Packs `text` as nibbles, or as hex when it holds a letter, in one pass; false, with nothing
  // written, when it fits neither alphabet. A text of digits only is packed as nibbles.
  // REQUIRES: text.size() <= kMaxPackedChars.
  bool writePacked(std::string_view text) {
    const std::size_t n = text.size();
    reserve(2 + (n + 1) / 2);
    std::uint8_t* out = cur_ + 2;
    std::uint8_t kinds = 0;
    const auto value = [](char c) { return kPackValues[static_cast<unsigned char>(c)]; };
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      const std::uint8_t high = value(text[i]), low = value(text[i + 1]);
      kinds |= high | low;
      if ((kinds & kNotPackable) != 0) return false;  // a name or a word: give up at once
      *out++ = static_cast<std::uint8_t>(high << 4 | (low & 0x0F));
    }
    if (i < n) {
      const std::uint8_t high = value(text[i]);
      kinds |= high;
      *out++ = static_cast<std::uint8_t>(high << 4 | kNibbleFiller);
    }
    if ((kinds & kNotPackable) != 0 || (kinds & (kNibbleOnly | kHexOnly)) == (kNibbleOnly | kHexOnly)) {
      return false;
    }
    cur_[0] = (kinds & kHexOnly) != 0 ? token::kHex8 : token::kNibble8;
    cur_[1] = static_cast<std::uint8_t>((n + 1) / 2 | (n % 2 == 1 ? 0x80 : 0));
    cur_ = out;
    return true;
  }

  bool writeJID(const JID& jid) {
    const std::string_view server = jid.Server;
    bool userServer = sameText(server, DefaultUserServer) || sameText(server, HiddenUserServer);
    bool hosted = sameText(server, HostedServer) || sameText(server, HostedLIDServer);
    if ((userServer && jid.Device != 0) || hosted) {
      // The device form carries the device in one byte; a larger number cannot be sent in it
      // and is refused rather than truncated into another device's address.
      if (jid.Device > 0xFF) {
        return fail("device {} of {} does not fit the device address form", jid.Device,
                    jid.String());
      }
      reserve(3);
      *cur_++ = token::kADJID;
      *cur_++ = jid.ActualAgent();
      *cur_++ = static_cast<std::uint8_t>(jid.Device);
      return writeString(jid.User);
    }
    if (sameText(server, MessengerServer)) {
      put(token::kFBJID);
      if (!writeString(jid.User)) return false;
      reserve(2);
      writeInt(jid.Device, 2);
      return writeString(jid.Server);
    }
    if (sameText(server, InteropServer)) {
      put(token::kInteropJID);
      if (!writeString(jid.User)) return false;
      reserve(4);
      writeInt(jid.Device, 2);
      writeInt(jid.Integrator, 2);
      return writeString(jid.Server);
    }
    put(token::kJIDPair);
    if (jid.User.empty()) {
      put(token::kListEmpty);
    } else if (!writeString(jid.User)) {
      return false;
    }
    return writeString(jid.Server);
  }

  base::Bytes& out_;  // its size is the room; the encoding is what lies before cur_
  std::uint8_t* cur_;
  std::uint8_t* end_;
  std::optional<base::Error> error_;
};

}  // namespace

namespace {

// Encoding buffers between uses, one per thread that encodes at a time. Shared and locked
// rather than thread_local: a thread_local with a destructor is not safe at thread exit on
// every system (mingw-w64's emulated TLS), and one without would leak each thread's buffer.
class ScratchPool {
 public:
  base::Bytes take() {
    base::MutexLock lock(mu_);
    if (free_.empty()) return {};
    base::Bytes out = std::move(free_.back());
    free_.pop_back();
    return out;
  }
  void give(base::Bytes scratch) {
    base::MutexLock lock(mu_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(scratch));
  }

 private:
  static constexpr std::size_t kMaxKept = 16;
  base::Mutex mu_;
  std::vector<base::Bytes> free_ GUARDED_BY(mu_);
};

ScratchPool& scratchPool() {
  static ScratchPool* pool = new ScratchPool;  // never destroyed: threads may encode at exit
  return *pool;
}

}  // namespace

base::Result<base::Bytes> Marshal(const Node& node) {
  // Encoding into a kept buffer that is already the right size, then copying out what was
  // written, costs less than zero-filling a fresh buffer and cutting it to size. A buffer grown
  // past kMaxKeptScratch (media, history) is given back after use.
  constexpr std::size_t kMaxKeptScratch = 64 << 10;
  base::Bytes scratch = scratchPool().take();
  Encoder encoder(scratch);
  const bool ok = encoder.writeNode(node);
  base::Result<base::Bytes> out = ok ? base::Result<base::Bytes>(std::in_place, encoder.written().begin(),
                                                                 encoder.written().end())
                                     : base::Fail(encoder.error());
  if (scratch.size() <= kMaxKeptScratch) scratchPool().give(std::move(scratch));
  return out;
}

}  // namespace corvane
