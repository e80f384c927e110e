#include "corvane/binary/decoder.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include <zlib.h>

#include "corvane/binary/token/token.h"

namespace corvane {
namespace {

// What one encoded value decodes to before it is placed as a tag, attribute or content.
using Value = std::variant<std::monostate, std::string, JID, base::Bytes, std::vector<Node>>;

// The cases follow the order of the alternatives in Value, as do those in toAttrValue() and
// toContent(); reordering the variant means changing all three.
std::string_view valueTypeName(const Value& value) {
  switch (value.index()) {
    case 0: return "nil";
    case 1: return "string";
    case 2: return "JID";
    case 3: return "bytes";
    default: return "list";
  }
}

// Used for error messages, so a list is reduced to its node count instead of being printed in
// full.
std::string valueText(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* jid = std::get_if<JID>(&value)) return jid->String();
  if (const auto* bytes = std::get_if<base::Bytes>(&value)) return base::hexEncode(*bytes);
  if (const auto* list = std::get_if<std::vector<Node>>(&value)) {
    return fmt::format("[{} nodes]", list->size());
  }
  return "<nil>";
}

// Readers return false once err_ holds the reason: the decoder reads dozens of values per
// stanza, and an error value returned from each would cost more than the reading.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  // Why the last read failed.
  base::Error takeError() { return std::move(*err_); }

  // Decodes into `node`, which must be empty; on failure it holds what was read so far. Nodes,
  // tags and attribute values are built where they end up: moving them out of results costs more
  // than reading them.
  bool readNode(Node& node) {
    if (depth_ >= kMaxNodeDepth) {
      return fail(base::Wrapf(kErrInvalidNode, "{}: nested deeper than {} levels at position {}",
                              kErrInvalidNode, kMaxNodeDepth, pos_));
    }
    if (!charge(sizeof(Node))) return false;
    ++depth_;
    const bool ok = readNodeBody(node);
    --depth_;
    return ok;
  }

 private:
  bool fail(base::Error error) {
    err_ = std::move(error);
    return false;
  }
  template <class... Args>
  bool failf(fmt::format_string<Args...> format, Args&&... args) {
    return fail(base::Errorf(format, std::forward<Args>(args)...));
  }

  bool readNodeBody(Node& node) {
    std::size_t start = pos_;
    std::uint8_t listTag = 0;
    if (!readByte(listTag)) return false;
    std::size_t size = 0;
    if (!readListSize(listTag, start, size)) return false;

    if (nextIsText()) {
      if (!readText(node.Tag)) return false;
    } else {
      Value description;
      if (!read(true, description)) return false;
      if (auto* tag = std::get_if<std::string>(&description)) node.Tag = std::move(*tag);
    }
    if (size == 0 || node.Tag.empty()) {
      return fail(base::Wrapf(kErrInvalidNode, "{} at position {}", kErrInvalidNode, start));
    }

    std::size_t attributeCount = (size - 1) / 2;
    // Every attribute takes at least two bytes, so the input bounds what is set aside.
    node.Attrs.reserve(std::min(attributeCount, remaining() / 2));
    for (std::size_t i = 0; i < attributeCount; ++i) {
      std::string key;
      if (!readKey(key)) return false;
      if (!charge(kAttributeCost)) return false;
      // A repeated key keeps its last value. Keys come in order (the encoder writes a sorted
      // map), so the end is the hint: one comparison per key instead of a search.
      auto slot = node.Attrs.try_emplace(node.Attrs.end(), std::move(key));
      if (!readAttrValue(slot->first, slot->second)) return false;
    }
    if (size % 2 == 0) return readContent(node.Content);
    return true;
  }

  // Child nodes and byte strings, nearly all content, are read straight into `content`; the
  // rest goes through read(false), as read() words its errors.
  bool readContent(NodeContent& content) {
    if (remaining() > 0) {
      const std::size_t tagPos = pos_;
      const std::uint8_t tag = data_[pos_];
      if (tag == token::kList8 || tag == token::kList16) {
        ++pos_;
        std::size_t size = 0;
        if (!readListSize(tag, tagPos, size)) return false;
        return readList(size, content.emplace<std::vector<Node>>());
      }
      if (tag == token::kBinary8 || tag == token::kBinary20 || tag == token::kBinary32) {
        ++pos_;
        std::span<const std::uint8_t> raw;
        if (!readBinary(tag, raw)) return false;
        content.emplace<base::Bytes>(raw.begin(), raw.end());
        return true;
      }
    }
    Value value;
    if (!read(false, value)) return false;
    content = toContent(std::move(value));
    return true;
  }

  // Tags, keys and attribute values are nearly always text or addresses. Those are read
  // straight into their final type; anything else goes through read(), which also words the
  // errors.
  static bool isText(std::uint8_t tag) {
    // The range takes in the single-byte tokens and the dictionary tags. kListEmpty has to be
    // excluded by hand, since it stands for no value rather than for a text.
    return (tag != token::kListEmpty && tag <= token::kDictionary3) || tag == token::kHex8 ||
           tag == token::kNibble8 || tag == token::kBinary8 || tag == token::kBinary20 ||
           tag == token::kBinary32;
  }
  static bool isAddress(std::uint8_t tag) {
    return tag == token::kInteropJID || tag == token::kFBJID || tag == token::kADJID ||
           tag == token::kJIDPair;
  }
  // Only peeks, leaving the cursor in place. At the end of the input it is false, so callers fall
  // through to read(), which reports the missing byte.
  bool nextIsText() const { return remaining() > 0 && isText(data_[pos_]); }

  bool readKey(std::string& key) {
    if (nextIsText()) return readText(key);
    std::size_t keyPos = pos_;
    Value value;
    if (!read(true, value)) return false;
    if (auto* text = std::get_if<std::string>(&value)) {
      key = std::move(*text);
      return true;
    }
    return fail(base::Wrapf(kErrNonStringKey, "{} at position {} ({}): {}", kErrNonStringKey,
                            keyPos, valueTypeName(value), valueText(value)));
  }

  bool readAttrValue(const std::string& key, AttrValue& value) {
    if (nextIsText()) return readText(value.emplace<std::string>());
    std::size_t valuePos = pos_;
    if (remaining() > 0 && isAddress(data_[pos_])) {
      return readAddress(data_[pos_++], valuePos, value.emplace<JID>());
    }
    Value read;
    if (!this->read(true, read)) return false;
    auto attr = toAttrValue(std::move(read));
    if (!attr) {
      return fail(base::Wrapf(kErrInvalidNode, "{}: attribute '{}' holds a list at position {}",
                              kErrInvalidNode, key, valuePos));
    }
    value = std::move(*attr);
    return true;
  }

  static std::optional<AttrValue> toAttrValue(Value value) {
    switch (value.index()) {
      case 0: return AttrValue{};
      case 1: return AttrValue(std::move(std::get<std::string>(value)));
      case 2: return AttrValue(std::move(std::get<JID>(value)));
      default: return std::nullopt;  // lists (text mode never yields bytes)
    }
  }

  // Content holds nodes, bytes or text; an address as content is kept as its text form.
  static NodeContent toContent(Value value) {
    switch (value.index()) {
      case 1: return NodeContent(std::move(std::get<std::string>(value)));
      case 2: return NodeContent(std::get<JID>(value).String());
      case 3: return NodeContent(std::move(std::get<base::Bytes>(value)));
      case 4: return NodeContent(std::move(std::get<std::vector<Node>>(value)));
      default: return NodeContent{};
    }
  }

  // An attribute's share of the map: its key and value, and a margin for the container.
  static constexpr std::size_t kAttributeCost = sizeof(AttrMap::value_type) + 4 * sizeof(void*);

  // Counts `bytes` more of decoded size against the budget.
  bool charge(std::size_t bytes) {
    decoded_ += bytes;
    if (decoded_ <= kMaxDecodedStanzaSize) return true;
    return fail(base::Wrapf(kErrStanzaTooLarge, "{}: more than {} bytes at position {}",
                            kErrStanzaTooLarge, kMaxDecodedStanzaSize, pos_));
  }

  bool eof(std::size_t wanted) {
    return fail(base::Wrapf(kErrUnexpectedEOF, "{}: wanted {} bytes at position {}, {} left",
                            kErrUnexpectedEOF, wanted, pos_, remaining()));
  }

  bool readByte(std::uint8_t& out) {
    if (remaining() < 1) return eof(1);
    out = data_[pos_++];
    return true;
  }

  bool readInt(std::size_t bytes, std::uint64_t& out) {
    if (remaining() < bytes) return eof(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += bytes;
    out = value;
    return true;
  }

  // Checked against the input before anything is allocated for it.
  bool readRaw(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return eof(static_cast<std::size_t>(n));
    out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  bool readListSize(std::uint8_t tag, std::size_t tagPos, std::size_t& out) {
    std::uint64_t n = 0;
    switch (tag) {
      case token::kListEmpty:
        out = 0;
        return true;
      case token::kList8:
        if (!readInt(1, n)) return false;
        out = static_cast<std::size_t>(n);
        return true;
      case token::kList16:
        if (!readInt(2, n)) return false;
        out = static_cast<std::size_t>(n);
        return true;
      default:
        return failf("readListSize with unknown tag {} at position {}", tag, tagPos);
    }
  }

  bool read(bool asString, Value& out) {
    std::size_t tagPos = pos_;
    const bool isBytes = remaining() > 0 && (data_[pos_] == token::kBinary8 ||
                                             data_[pos_] == token::kBinary20 ||
                                             data_[pos_] == token::kBinary32);
    if (nextIsText() && (asString || !isBytes)) return readText(out.emplace<std::string>());
    std::uint8_t tag = 0;
    if (!readByte(tag)) return false;
    if (tag == token::kListEmpty) {
      out = Value{};
      return true;
    }
    switch (tag) {
      case token::kInteropJID:
      case token::kFBJID:
      case token::kADJID:
      case token::kJIDPair:
        return readAddress(tag, tagPos, out.emplace<JID>());
      case token::kList8:
      case token::kList16: {
        std::size_t size = 0;
        if (!readListSize(tag, tagPos, size)) return false;
        return readList(size, out.emplace<std::vector<Node>>());
      }
      case token::kBinary8:
      case token::kBinary20:
      case token::kBinary32: {
        std::span<const std::uint8_t> raw;
        if (!readBinary(tag, raw)) return false;
        out.emplace<base::Bytes>(raw.begin(), raw.end());
        return true;
      }
      default:  // 240..244
        return fail(base::Wrapf(kErrInvalidToken, "{} {} at position {}", kErrInvalidToken, tag,
                                tagPos));
    }
  }

  // A value whose tag nextIsText() accepted, as the text read(true) makes of it, into `out`.
  bool readText(std::string& out) {
    const std::uint8_t tag = data_[pos_++];
    if (tag < token::kDictionary0) {
      setText(out, token::kSingleByteTokens[tag]);
      return true;
    }
    if (tag <= token::kDictionary3) {
      std::uint8_t index = 0;
      if (!readByte(index)) return false;
      auto text = token::GetDoubleToken(tag - token::kDictionary0, index);
      if (!text) return fail(text.error());
      setText(out, *text);
      return true;
    }
    if (tag == token::kHex8 || tag == token::kNibble8) return readPacked(tag, out);
    std::span<const std::uint8_t> raw;
    if (!readBinary(tag, raw)) return false;
    setText(out, base::asText(raw));
    return true;
  }

  // Texts that fit the string's own buffer (tokens, nearly every key and short value) are copied
  // here character by character: a call to memcpy costs more than the copy. `out` is fresh.
  static void setText(std::string& out, std::string_view text) {
    if (text.size() < 16) {
      for (char c : text) out.push_back(c);
    } else {
      out = std::string(text);
    }
  }

  // The payload of a byte string, counted against the budget.
  bool readBinary(std::uint8_t tag, std::span<const std::uint8_t>& out) {
    std::uint64_t length = 0;
    if (!readByteLength(tag, length)) return false;
    if (!readRaw(length, out)) return false;
    return charge(out.size());
  }

  // The parts of an address are texts, so an address never holds another one; refusing that at
  // once also keeps hostile input from recursing through addresses without bound.
  bool readAddress(std::uint8_t tag, std::size_t tagPos, JID& out) {
    if (inAddress_) {
      return fail(base::Wrapf(kErrInvalidJIDType, "{}: address inside an address at position {}",
                              kErrInvalidJIDType, tagPos));
    }
    inAddress_ = true;
    const bool ok = tag == token::kInteropJID ? readInteropJID(out)
                    : tag == token::kFBJID    ? readFBJID(out)
                    : tag == token::kADJID    ? readADJID(out)
                                              : readJIDPair(out);
    inAddress_ = false;
    return ok;
  }

  bool readByteLength(std::uint8_t tag, std::uint64_t& out) {
    if (tag == token::kBinary8) return readInt(1, out);
    if (tag == token::kBinary32) return readInt(4, out);
    if (!readInt(3, out)) return false;
    out &= 0x0FFFFF;
    return true;
  }

  bool readList(std::size_t size, std::vector<Node>& nodes) {
    // Every node takes at least three bytes, so the input bounds the reservation; the cap keeps
    // nested lists from reserving far more than the nodes decoded so far (which the budget
    // counts), and growth beyond it costs at most twice what was counted.
    constexpr std::size_t kMaxReserve = 1024;
    nodes.reserve(std::min({size, remaining() / 3, kMaxReserve}));
    for (std::size_t i = 0; i < size; ++i) {
      if (!readNode(nodes.emplace_back())) return false;
    }
    return true;
  }

  bool readPacked(std::uint8_t tag, std::string& text) {
    std::size_t start = pos_;
    std::uint8_t header = 0;
    if (!readByte(header)) return false;
    bool odd = (header & 0x80) != 0;
    std::span<const std::uint8_t> raw;
    if (!readRaw(header & 0x7F, raw)) return false;
    if (odd && raw.empty()) return failf("empty packed string marked odd at position {}", start);
    if (!charge(raw.size() * 2)) return false;
    // 12..14 are outside the nibble alphabet, and the filler (15) belongs only in the slot an
    // odd length drops; '\0' marks them.
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    static constexpr char kNibbleDigits[] = "0123456789-.\0\0\0\0";
    const char* digits = tag == token::kHex8 ? kHexDigits : kNibbleDigits;
    const std::size_t length = raw.size() * 2 - (odd ? 1 : 0);
    text.resize(length);
    // Two characters a byte; a bad value is looked for only once one was seen. The slot an odd
    // length drops is never read.
    char* out = text.data();
    bool bad = false;
    const std::size_t whole = length / 2;
    for (std::size_t i = 0; i < whole; ++i) {
      const char high = digits[raw[i] >> 4], low = digits[raw[i] & 0x0F];
      bad |= high == '\0' || low == '\0';
      out[2 * i] = high;
      out[2 * i + 1] = low;
    }
    if (odd) {
      const char high = digits[raw[whole] >> 4];
      bad |= high == '\0';
      out[length - 1] = high;
    }
    if (!bad) return true;
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t byte = raw[i / 2];
      const int value = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
      if (digits[value] == '\0') return failf("unpackNibble with value {}", value);
    }
    return true;
  }

  bool readUserText(std::string_view form, std::string& out) {
    if (nextIsText()) return readText(out);
    Value user;
    if (!read(true, user)) return false;
    if (auto* text = std::get_if<std::string>(&user)) {
      out = std::move(*text);
      return true;
    }
    return fail(base::Wrapf(kErrInvalidJIDType, "{}: {} user is {}", kErrInvalidJIDType, form,
                            valueTypeName(user)));
  }

  bool expectServer(std::string_view expected) {
    if (nextIsText()) {
      std::string text;
      if (!readText(text)) return false;
      if (text == expected) return true;
      return fail(base::Wrapf(kErrInvalidJIDType, "{}: expected {:?}, got {:?}",
                              kErrInvalidJIDType, expected, text));
    }
    Value server;
    if (!read(true, server)) return false;
    auto* text = std::get_if<std::string>(&server);
    if (text == nullptr || *text != expected) {
      std::string got = text != nullptr ? *text : valueText(server);
      return fail(base::Wrapf(kErrInvalidJIDType, "{}: expected {:?}, got {:?}",
                              kErrInvalidJIDType, expected, got));
    }
    return true;
  }

  bool readInteropJID(JID& out) {
    std::string user;
    if (!readUserText("interop", user)) return false;
    std::uint64_t device = 0, integrator = 0;
    if (!readInt(2, device) || !readInt(2, integrator)) return false;
    if (!expectServer(InteropServer)) return false;
    out = NewJID(user, InteropServer);
    out.Device = static_cast<std::uint16_t>(device);
    out.Integrator = static_cast<std::uint16_t>(integrator);
    return true;
  }

  bool readFBJID(JID& out) {
    std::string user;
    if (!readUserText("Messenger", user)) return false;
    std::uint64_t device = 0;
    if (!readInt(2, device)) return false;
    if (!expectServer(MessengerServer)) return false;
    out = NewJID(user, MessengerServer);
    out.Device = static_cast<std::uint16_t>(device);
    return true;
  }

  bool readADJID(JID& out) {
    std::uint8_t agent = 0, device = 0;
    if (!readByte(agent) || !readByte(device)) return false;
    std::string user;
    if (!readUserText("device address", user)) return false;
    out = NewADJID(user, agent, device);
    return true;
  }

  bool readJIDPair(JID& out) {
    Value user, server;
    if (!read(true, user) || !read(true, server)) return false;
    auto* serverText = std::get_if<std::string>(&server);
    if (serverText == nullptr) {
      return fail(base::Wrapf(kErrInvalidJIDType, "{}: address server is {}", kErrInvalidJIDType,
                              valueTypeName(server)));
    }
    if (std::holds_alternative<std::monostate>(user)) {
      out = NewJID("", *serverText);
      return true;
    }
    auto* userText = std::get_if<std::string>(&user);
    if (userText == nullptr) {
      return fail(base::Wrapf(kErrInvalidJIDType, "{}: address user is {}", kErrInvalidJIDType,
                              valueTypeName(user)));
    }
    out = NewJID(*userText, *serverText);
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t decoded_ = 0;  // the decoded size so far, see charge()
  bool inAddress_ = false;
  std::optional<base::Error> err_;
};

// Marks failures found before any data is inflated; errors from the inflate loop lack this prefix.
base::Error zlibReaderError(std::string_view reason) {
  return base::Errorf("failed to create zlib reader: {}", reason);
}

base::Result<base::Bytes> inflateFrame(std::span<const std::uint8_t> stream,
                                       std::size_t maxInflated) {
  // Check the RFC 1950 header ourselves so a bad header is told apart from bad data.
  if (stream.size() < 2) return base::Fail(zlibReaderError("unexpected EOF"));
  std::uint8_t cmf = stream[0];
  std::uint8_t flg = stream[1];
  // The low four bits must name method 8, deflate, the high four a window size of at most 7, and
  // the two bytes as one number must divide by 31. For 78 9C, 0x789C is 30876 = 31 * 996, so the
  // header passes.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return base::Fail(zlibReaderError("zlib: invalid header"));
  }
  // This bit announces a preset dictionary, and there is none here to supply.
  if ((flg & 0x20) != 0) return base::Fail(zlibReaderError("zlib: invalid dictionary"));

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Fail(zlibReaderError("zlib: out of memory"));
  // Releases zlib's state on every return below. It is set up only after inflateInit() succeeded,
  // so there is always a state to release.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  // One byte of room beyond the limit tells "exactly at the limit" from "past it".
  const std::size_t cap = maxInflated + 1;
  // The first guess is four times the input but at least 1024 bytes, never above the cap: 100
  // bytes of input start with 1024, 1000 bytes with 4000.
  base::Bytes out(std::min<std::size_t>(cap, std::max<std::size_t>(stream.size() * 4, 1024)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  while (true) {
    if (produced == out.size()) {
      // A full buffer at the cap means the limit was passed. With a limit of 10 the cap is 11, so
      // ten bytes of output still leave one free and an eleventh leads to the error after the
      // loop.
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    // zlib counts in uInt, which can be narrower than size_t, so larger buffers are handed over in
    // pieces across rounds.
    std::size_t inChunk = std::min<std::size_t>(stream.size() - consumed, UINT_MAX);
    std::size_t outChunk = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    // Both pointers are set afresh in each round, because resizing may have moved the output
    // buffer. The cast is needed for zlib's non-const field; inflate() only reads the input.
    zs.next_in = const_cast<Bytef*>(stream.data() + consumed);
    zs.avail_in = static_cast<uInt>(inChunk);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(outChunk);
    int ret = inflate(&zs, Z_NO_FLUSH);
    // zlib leaves the unused amounts in avail_in and avail_out, so the differences are what this
    // round consumed and produced.
    consumed += inChunk - zs.avail_in;
    produced += outChunk - zs.avail_out;
    if (ret == Z_STREAM_END) {
      // The stream may end just as the extra byte is filled, which is already over the limit.
      if (produced > maxInflated) break;
      out.resize(produced);
      return out;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR) {
      // No progress with room left for output: the stream ended early.
      if (produced < out.size()) return base::Fail(base::Error("unexpected EOF"));
      continue;  // output full: grow and go on
    }
    if (ret == Z_NEED_DICT) return base::Fail(base::Error("zlib: invalid dictionary"));
    if (ret == Z_MEM_ERROR) return base::Fail(base::Error("zlib: out of memory"));
    return base::Fail(base::Errorf("zlib: {}", zs.msg != nullptr ? zs.msg : "corrupt input"));
  }
  return base::Fail(base::Wrapf(kErrFrameTooLarge, "{}: more than {} bytes", kErrFrameTooLarge,
                                maxInflated));
}

}  // namespace

std::string LeftoverBytesError::text() const {
  return fmt::format("{} leftover bytes after decoding", count);
}

base::Result<UnpackedFrame> Unpack(std::span<const std::uint8_t> frame, std::size_t maxInflated) {
  if (frame.empty()) return base::Fail(kErrEmptyFrame);
  std::uint8_t flag = frame[0];
  auto rest = frame.subspan(1);
  // Only the bit of value 2 is looked at, so flags 2 and 3 both mean compressed. maxInflated plays
  // no part for an uncompressed frame.
  if ((flag & 2) == 0) return UnpackedFrame::View(rest);
  auto inflated = inflateFrame(rest, maxInflated);
  if (!inflated) return base::Fail(inflated.error());
  return UnpackedFrame::Owned(std::move(*inflated));
}

base::Result<Node> Unmarshal(std::span<const std::uint8_t> data) {
  Decoder decoder(data);
  Node node;
  if (!decoder.readNode(node)) return base::Fail(decoder.takeError());
  if (decoder.remaining() > 0) {
    return base::Fail(base::Error::Typed(LeftoverBytesError{decoder.remaining(), std::move(node)}));
  }
  return node;
}

}  // namespace corvane
