/*
 * Writes a stanza as a flag byte and one recursively encoded node, and defines the fixed error
 * values of the codec. Everything is appended to a single buffer: a node writes its list size, tag
 * and attributes, then its content, which may lead back to further nodes. Text takes the first
 * form that fits, from dictionary token through packed characters to raw bytes. The first failing
 * step returns its status through all callers, and the buffer is then dropped, so a caller gets a
 * complete frame or an error.
 */
#include "corvane/binary/encoder.h"

#include <limits>

#include "corvane/binary/token/token.h"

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

// Nibble alphabet: digits, '-' (10) and '.' (11).
int nibbleValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '-') return 10;
  if (c == '.') return 11;
  return -1;
}

// Hex alphabet: digits and upper-case A-F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower case must be refused: packed, it would come back as upper case.
  return -1;
}

// Empty text passes, so it is sent as a packed string of length 0 (255, 0).
bool packable(std::string_view text, int (*value)(char)) {
  if (text.size() > kMaxPackedChars) return false;
  for (char c : text) {
    if (value(c) < 0) return false;
  }
  return true;
}

class Encoder {
 public:
  Encoder() {
    out_.reserve(256);
    out_.push_back(0);  // frame flag: never compressed on the way out
  }

  base::Status writeNode(const Node& node) {
    // This tag stands for the empty list, and the node's attributes and content are not written.
    if (node.Tag == "0") {
      out_.push_back(token::kList8);
      out_.push_back(0);
      return {};
    }
    // The list size precedes the items, so attributes are counted first. Both loops must apply the
    // same filter, or the reader would take attributes for content.
    std::size_t written = 0;
    for (const auto& [key, value] : node.Attrs) {
      if (writes(value)) ++written;
    }
    // An empty child list still counts as content; only the absent alternative does not. One
    // attribute with content gives size 2 + 1 + 1 = 4.
    bool hasContent = !std::holds_alternative<std::monostate>(node.Content);
    if (auto status = writeListStart(2 * written + 1 + (hasContent ? 1 : 0)); !status) {
      return status;
    }
    if (auto status = writeString(node.Tag); !status) return status;
    for (const auto& [key, value] : node.Attrs) {
      if (!writes(value)) continue;
      if (auto status = writeString(key); !status) return status;
      if (auto status = writeAttr(value); !status) return status;
    }
    if (hasContent) return writeContent(node.Content);
    return {};
  }

  base::Bytes take() { return std::move(out_); }

 private:
  // Absent values and empty texts are left out of the attribute list.
  static bool writes(const AttrValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return false;
    // Only empty text is dropped. An empty byte string or an address without a user is still sent.
    if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
    return true;
  }

  // The list header holds at most 65,535 items; a longer list cannot be framed.
  base::Status writeListStart(std::size_t size) {
    if (size > 0xFFFF) return base::Failf("list is too large: {}", size);
    if (size == 0) {
      out_.push_back(token::kListEmpty);
    } else if (size <= 255) {
      out_.push_back(token::kList8);
      out_.push_back(static_cast<std::uint8_t>(size));
    } else {
      out_.push_back(token::kList16);
      writeInt(size, 2);
    }
    return {};
  }

  // Big-endian: 300 in two bytes is 0x01 0x2C. Higher bits are cut off silently, so the value must
  // fit the width.
  void writeInt(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }

  base::Status writeAttr(const AttrValue& value) {
    // std::visit needs an overload for each alternative. Absent values are filtered out in
    // writeNode, yet their overload must exist for this to compile.
    struct Visitor {
      Encoder& e;
      base::Status operator()(std::monostate) const {
        e.out_.push_back(token::kListEmpty);
        return {};
      }
      base::Status operator()(const std::string& text) const { return e.writeString(text); }
      base::Status operator()(const JID& jid) const { return e.writeJID(jid); }
      base::Status operator()(std::int64_t v) const { return e.writeString(fmt::format("{}", v)); }
      base::Status operator()(std::uint64_t v) const {
        return e.writeString(fmt::format("{}", v));
      }
      base::Status operator()(bool v) const { return e.writeString(v ? "true" : "false"); }
      base::Status operator()(const base::Bytes& bytes) const { return e.writeBytes(bytes); }
    };
    return std::visit(Visitor{*this}, value);
  }

  base::Status writeContent(const NodeContent& content) {
    if (const auto* children = std::get_if<std::vector<Node>>(&content)) {
      if (auto status = writeListStart(children->size()); !status) return status;
      for (const Node& child : *children) {
        if (auto status = writeNode(child); !status) return status;
      }
      return {};
    }
    if (const auto* bytes = std::get_if<base::Bytes>(&content)) return writeBytes(*bytes);
    // Text content that ends up as raw bytes looks the same as binary content on the wire, and the
    // decoder returns it as bytes.
    if (const auto* text = std::get_if<std::string>(&content)) return writeString(*text);
    out_.push_back(token::kListEmpty);
    return {};
  }

  // The order matters. Tokens come first, so "0" is one byte instead of a packed string, and
  // nibbles come before hex because plain digits fit both alphabets.
  base::Status writeString(std::string_view text) {
    if (auto index = token::IndexOfSingleToken(text)) {
      out_.push_back(*index);
      return {};
    }
    if (auto dbl = token::IndexOfDoubleByteToken(text)) {
      out_.push_back(static_cast<std::uint8_t>(token::kDictionary0 + dbl->dictionary));
      out_.push_back(dbl->index);
      return {};
    }
    if (packable(text, nibbleValue)) return writePacked(text, token::kNibble8);
    if (packable(text, hexValue)) return writePacked(text, token::kHex8);
    return writeBytes(base::asBytes(text));
  }

  base::Status writeBytes(std::span<const std::uint8_t> bytes) {
    if (auto status = writeByteLength(bytes.size()); !status) return status;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

  base::Status writeByteLength(std::size_t n) {
    if (n <= 255) {
      out_.push_back(token::kBinary8);
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n < (std::size_t{1} << 20)) {
      out_.push_back(token::kBinary20);
      // The length has 20 bits, with the top four in the low half of the first byte: 300 becomes
      // 0x00 0x01 0x2C.
      out_.push_back(static_cast<std::uint8_t>((n >> 16) & 0x0F));
      out_.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
      out_.push_back(static_cast<std::uint8_t>(n & 0xFF));
    } else if (n <= kMaxBinaryLength) {
      out_.push_back(token::kBinary32);
      writeInt(n, 4);
    } else {
      return base::Failf("length is too large: {}", n);
    }
    return {};
  }

  base::Status writePacked(std::string_view text, std::uint8_t tag) {
    if (text.size() > kMaxPackedChars) return base::Failf("too many bytes to pack: {}", text.size());
    auto value = tag == token::kNibble8 ? nibbleValue : hexValue;
    std::string_view kind = tag == token::kNibble8 ? "nibble" : "hex";
    // Checked before anything is written; writeString only comes here with text that packable has
    // accepted.
    for (char c : text) {
      if (value(c) < 0) {
        return base::Failf("invalid string to pack as {}: {} / '{}'", kind,
                           static_cast<int>(static_cast<unsigned char>(c)), c);
      }
    }
    out_.push_back(tag);
    // Rounds up: five characters take three bytes, and with the odd flag the length byte is 0x83.
    std::uint8_t packedLength = static_cast<std::uint8_t>((text.size() + 1) / 2);
    if (text.size() % 2 == 1) packedLength |= 0x80;
    out_.push_back(packedLength);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      auto high = static_cast<std::uint8_t>(value(text[i]));
      auto low = i + 1 < text.size() ? static_cast<std::uint8_t>(value(text[i + 1]))
                                     : kNibbleFiller;
      out_.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return {};
  }

  base::Status writeJID(const JID& jid) {
    bool userServer = jid.Server == DefaultUserServer || jid.Server == HiddenUserServer;
    bool hosted = jid.Server == HostedServer || jid.Server == HostedLIDServer;
    // The device form sends no server, only the agent byte that stands for it. Hosted addresses
    // use it even for device 0, while the other user servers then take the pair form below.
    if ((userServer && jid.Device != 0) || hosted) {
      // The device form carries the device in one byte; a larger number cannot be sent in it
      // and is refused rather than truncated into another device's address.
      if (jid.Device > 0xFF) {
        return base::Failf("device {} of {} does not fit the device address form", jid.Device,
                           jid.String());
      }
      out_.push_back(token::kADJID);
      out_.push_back(jid.ActualAgent());
      out_.push_back(static_cast<std::uint8_t>(jid.Device));
      return writeString(jid.User);
    }
    if (jid.Server == MessengerServer) {
      out_.push_back(token::kFBJID);
      if (auto status = writeString(jid.User); !status) return status;
      writeInt(jid.Device, 2);
      return writeString(jid.Server);
    }
    if (jid.Server == InteropServer) {
      out_.push_back(token::kInteropJID);
      if (auto status = writeString(jid.User); !status) return status;
      writeInt(jid.Device, 2);
      writeInt(jid.Integrator, 2);
      return writeString(jid.Server);
    }
    out_.push_back(token::kJIDPair);
    // A missing user is sent as the absent value, a single 0, and not as the empty packed string
    // that writeString would produce.
    if (jid.User.empty()) {
      out_.push_back(token::kListEmpty);
    } else if (auto status = writeString(jid.User); !status) {
      return status;
    }
    return writeString(jid.Server);
  }

  base::Bytes out_;
};

}  // namespace

// take() moves the buffer out, so it must be the last call on the encoder.
base::Result<base::Bytes> Marshal(const Node& node) {
  Encoder encoder;
  if (auto status = encoder.writeNode(node); !status) return base::Fail(status.error());
  return encoder.take();
}

}  // namespace corvane
