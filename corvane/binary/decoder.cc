/*
 * Turns a binary frame into a Node tree in two steps: Unpack reads the flag byte and inflates the
 * payload if it is compressed, then Unmarshal decodes the resulting bytes with a Decoder made for
 * that one call. The Decoder moves a single cursor forward, and readNode, read and readList call
 * each other for nested nodes, sharing a depth counter and a budget of decoded bytes. Text and
 * addresses have direct routes to their final place, while other values pass through the Value
 * variant. The first failure ends the decoding. Unmarshal does not expect the flag byte, so Unpack
 * has to run first.
 */
#include "corvane/binary/decoder.h"

#include <algorithm>
#include <climits>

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

// Works on borrowed input, which must stay alive while decoding. The counters are not reset, so
// one Decoder serves one top-level node.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  // Decodes into `node`, which must be empty; on failure it holds what was read so far. Nodes,
  // tags and attribute values are built where they end up: moving them out of results costs more
  // than reading them.
  base::Status readNode(Node& node) {
    // Nested nodes recurse through readNodeBody(), read() and readList() back to here, so this
    // limit also bounds the call stack. The outermost node is checked at depth 0, which lets
    // exactly kMaxNodeDepth levels through.
    if (depth_ >= kMaxNodeDepth) {
      return base::Fail(base::Wrapf(kErrInvalidNode, "{}: nested deeper than {} levels at position {}",
                                    kErrInvalidNode, kMaxNodeDepth, pos_));
    }
    // A node can take as little as three bytes of input but occupies a whole Node in memory, so
    // its full size is counted before it is read.
    if (auto st = charge(sizeof(Node)); !st) return base::Fail(st.error());
    ++depth_;
    // The status is held back rather than returned at once, so that the depth is restored after a
    // failure as well.
    auto st = readNodeBody(node);
    --depth_;
    return st;
  }

 private:
  // The layout is a list header, the tag, the key and value pairs, then perhaps one content item.
  // The size in the header counts all of these items, not bytes.
  base::Status readNodeBody(Node& node) {
    std::size_t start = pos_;
    auto listTag = readByte();
    if (!listTag) return base::Fail(listTag.error());
    auto size = readListSize(*listTag, start);
    if (!size) return base::Fail(size.error());

    if (nextIsText()) {
      if (auto st = readText(node.Tag); !st) return st;
    } else {
      auto description = read(true);
      if (!description) return base::Fail(description.error());
      // A tag that is not text leaves node.Tag empty, which the check below turns into an error at
      // the node's start.
      if (auto* tag = std::get_if<std::string>(&*description)) node.Tag = std::move(*tag);
    }
    // Refusing size 0 here also keeps the unsigned subtraction below from wrapping around.
    if (*size == 0 || node.Tag.empty()) {
      return base::Fail(base::Wrapf(kErrInvalidNode, "{} at position {}", kErrInvalidNode, start));
    }

    // One item is the tag and each attribute takes two. Size 5 gives (5 - 1) / 2 = 2 attributes
    // and no content; size 6 also gives 2, and the even size says that one item, the content, is
    // left.
    std::size_t attributeCount = (*size - 1) / 2;
    for (std::size_t i = 0; i < attributeCount; ++i) {
      auto key = readKey();
      if (!key) return base::Fail(key.error());
      if (auto st = charge(kAttributeCost); !st) return base::Fail(st.error());
      // A repeated key keeps its last value.
      auto slot = node.Attrs.try_emplace(std::move(*key)).first;
      // The value is decoded straight into its map slot. The key for error messages comes from the
      // slot, because *key may have been moved into the map.
      if (auto st = readAttrValue(slot->first, slot->second); !st) return st;
    }
    if (*size % 2 == 0) {
      // Passing false keeps byte strings as bytes; tags, keys and attribute values pass true and
      // get text.
      auto content = read(false);
      if (!content) return base::Fail(content.error());
      node.Content = toContent(std::move(*content));
    }
    return {};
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

  base::Result<std::string> readKey() {
    if (nextIsText()) return readText();
    // Saved before read() moves the cursor, so that the error points at the key's first byte.
    std::size_t keyPos = pos_;
    auto key = read(true);
    if (!key) return base::Fail(key.error());
    if (auto* text = std::get_if<std::string>(&*key)) return std::move(*text);
    return base::Fail(base::Wrapf(kErrNonStringKey, "{} at position {} ({}): {}",
                                  kErrNonStringKey, keyPos, valueTypeName(*key), valueText(*key)));
  }

  base::Status readAttrValue(const std::string& key, AttrValue& value) {
    // emplace() discards whatever the slot held, which is how a repeated key ends up with its last
    // value.
    if (nextIsText()) return readText(value.emplace<std::string>());
    std::size_t valuePos = pos_;
    if (remaining() > 0 && isAddress(data_[pos_])) {
      // readAddress() expects the tag to be consumed already, hence the increment here; valuePos
      // still names the tag's own position.
      auto jid = readAddress(data_[pos_++], valuePos);
      if (!jid) return base::Fail(jid.error());
      value = std::move(*jid);
      return {};
    }
    // With text and addresses handled above, what can still succeed here is the empty marker,
    // which becomes an empty attribute value, or a list, which is refused below.
    auto read = this->read(true);
    if (!read) return base::Fail(read.error());
    auto attr = toAttrValue(std::move(*read));
    if (!attr) {
      return base::Fail(base::Wrapf(kErrInvalidNode,
                                    "{}: attribute '{}' holds a list at position {}",
                                    kErrInvalidNode, key, valuePos));
    }
    value = std::move(*attr);
    return {};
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

  // An attribute's share of the map: its key and value, and the tree node around them.
  static constexpr std::size_t kAttributeCost = sizeof(AttrMap::value_type) + 4 * sizeof(void*);

  // Counts `bytes` more of decoded size against the budget.
  base::Status charge(std::size_t bytes) {
    // Added before the comparison, so a total of exactly kMaxDecodedStanzaSize still passes.
    // Callers charge before they store or copy, which makes the budget a limit on memory and not a
    // count after the fact.
    decoded_ += bytes;
    if (decoded_ <= kMaxDecodedStanzaSize) return {};
    return base::Fail(base::Wrapf(kErrStanzaTooLarge, "{}: more than {} bytes at position {}",
                                  kErrStanzaTooLarge, kMaxDecodedStanzaSize, pos_));
  }

  base::Error eof(std::size_t wanted) const {
    return base::Wrapf(kErrUnexpectedEOF, "{}: wanted {} bytes at position {}, {} left",
                       kErrUnexpectedEOF, wanted, pos_, remaining());
  }

  base::Result<std::uint8_t> readByte() {
    if (remaining() < 1) return base::Fail(eof(1));
    return data_[pos_++];
  }

  base::Result<std::uint64_t> readInt(std::size_t bytes) {
    // Tested before the cursor moves, so a short read consumes nothing and eof() reports where the
    // number began.
    if (remaining() < bytes) return base::Fail(eof(bytes));
    std::uint64_t value = 0;
    // Most significant byte first: the bytes 01 02 give (1 << 8) | 2 = 258.
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += bytes;
    return value;
  }

  // Checked against the input before anything is allocated for it.
  base::Result<std::span<const std::uint8_t>> readRaw(std::uint64_t n) {
    if (remaining() < n) return base::Fail(eof(static_cast<std::size_t>(n)));
    // A view into the input, not a copy. Past the check above n is at most remaining(), so
    // narrowing it cannot change its value.
    auto raw = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return raw;
  }

  // The caller has already consumed the tag; tagPos serves only the error message.
  base::Result<std::size_t> readListSize(std::uint8_t tag, std::size_t tagPos) {
    switch (tag) {
      case token::kListEmpty:
        return 0;
      case token::kList8: {
        auto n = readInt(1);
        if (!n) return base::Fail(n.error());
        return static_cast<std::size_t>(*n);
      }
      case token::kList16: {
        auto n = readInt(2);
        if (!n) return base::Fail(n.error());
        return static_cast<std::size_t>(*n);
      }
      default:
        return base::Failf("readListSize with unknown tag {} at position {}", tag, tagPos);
    }
  }

  // asString matters only for the three binary tags, which give text when it is true and bytes
  // when it is false. Tokens and packed strings come out as text either way.
  base::Result<Value> read(bool asString) {
    std::size_t tagPos = pos_;
    const bool isBytes = remaining() > 0 && (data_[pos_] == token::kBinary8 ||
                                             data_[pos_] == token::kBinary20 ||
                                             data_[pos_] == token::kBinary32);
    if (nextIsText() && (asString || !isBytes)) {
      Value text(std::in_place_type<std::string>);
      if (auto st = readText(std::get<std::string>(text)); !st) return base::Fail(st.error());
      return text;
    }
    auto tagByte = readByte();
    if (!tagByte) return base::Fail(tagByte.error());
    std::uint8_t tag = *tagByte;
    // The empty marker becomes an empty Value, not a list with no nodes.
    if (tag == token::kListEmpty) return Value{};
    switch (tag) {
      case token::kInteropJID:
      case token::kFBJID:
      case token::kADJID:
      case token::kJIDPair: {
        auto jid = readAddress(tag, tagPos);
        if (!jid) return base::Fail(jid.error());
        return Value(std::move(*jid));
      }
      case token::kList8:
      case token::kList16: {
        auto size = readListSize(tag, tagPos);
        if (!size) return base::Fail(size.error());
        return readList(*size);
      }
      case token::kBinary8:
      case token::kBinary20:
      case token::kBinary32: {
        auto raw = readBinary(tag);
        if (!raw) return base::Fail(raw.error());
        // Reached only with asString false, since the text branch above takes these tags
        // otherwise. The bytes are copied, so the result does not depend on the input buffer.
        return Value(base::Bytes(raw->begin(), raw->end()));
      }
      default:  // 240..244
        return base::Fail(base::Wrapf(kErrInvalidToken, "{} {} at position {}", kErrInvalidToken,
                                      tag, tagPos));
    }
  }

  // A value whose tag nextIsText() accepted, as the text read(true) makes of it, into `out`.
  base::Status readText(std::string& out) {
    // Reads without a bounds check, so call this only after nextIsText() has returned true at the
    // same position.
    const std::uint8_t tag = data_[pos_++];
    // Below the dictionary tags, the tag itself is the index into the token table.
    if (tag < token::kDictionary0) {
      out = token::kSingleByteTokens[tag];
      return {};
    }
    if (tag <= token::kDictionary3) {
      auto index = readByte();
      if (!index) return base::Fail(index.error());
      // The tag selects the dictionary and the byte after it the entry: kDictionary0 + 2 followed
      // by 5 means entry 5 of dictionary 2.
      auto text = token::GetDoubleToken(tag - token::kDictionary0, *index);
      if (!text) return base::Fail(text.error());
      out = *text;
      return {};
    }
    if (tag == token::kHex8 || tag == token::kNibble8) return readPacked(tag, out);
    auto raw = readBinary(tag);
    if (!raw) return base::Fail(raw.error());
    out = base::asText(*raw);
    return {};
  }
  base::Result<std::string> readText() {
    std::string text;
    if (auto st = readText(text); !st) return base::Fail(st.error());
    return text;
  }

  // The payload of a byte string, counted against the budget.
  base::Result<std::span<const std::uint8_t>> readBinary(std::uint8_t tag) {
    auto length = readByteLength(tag);
    if (!length) return base::Fail(length.error());
    auto raw = readRaw(*length);
    if (!raw) return base::Fail(raw.error());
    if (auto st = charge(raw->size()); !st) return base::Fail(st.error());
    return raw;
  }

  // The parts of an address are texts, so an address never holds another one; refusing that at
  // once also keeps hostile input from recursing through addresses without bound.
  base::Result<JID> readAddress(std::uint8_t tag, std::size_t tagPos) {
    if (inAddress_) {
      return base::Fail(base::Wrapf(kErrInvalidJIDType, "{}: address inside an address at position {}",
                                    kErrInvalidJIDType, tagPos));
    }
    // The part readers may call read(), which can lead back here. A list found in place of a part
    // is covered too, as addresses within its nodes are refused. The flag is cleared whatever the
    // outcome, so the next attribute may hold an address again.
    inAddress_ = true;
    base::Result<JID> jid = tag == token::kInteropJID ? readInteropJID()
                            : tag == token::kFBJID    ? readFBJID()
                            : tag == token::kADJID    ? readADJID()
                                                      : readJIDPair();
    inAddress_ = false;
    return jid;
  }

  base::Result<std::uint64_t> readByteLength(std::uint8_t tag) {
    if (tag == token::kBinary8) return readInt(1);
    if (tag == token::kBinary32) return readInt(4);
    auto n = readInt(3);
    if (!n) return base::Fail(n.error());
    // Three bytes carry a 20-bit length, and the top four bits are dropped: F1 02 03 gives
    // 0x010203, or 66051.
    return *n & 0x0FFFFF;
  }

  base::Result<Value> readList(std::size_t size) {
    std::vector<Node> nodes;
    // Every node takes at least three bytes, so the input bounds the reservation; the cap keeps
    // nested lists from reserving far more than the nodes decoded so far (which the budget
    // counts), and growth beyond it costs at most twice what was counted.
    constexpr std::size_t kMaxReserve = 1024;
    // A list claiming 65535 nodes with 300 bytes left reserves room for 100.
    nodes.reserve(std::min({size, remaining() / 3, kMaxReserve}));
    for (std::size_t i = 0; i < size; ++i) {
      // The node is filled in place. The reference stays valid during the call because nested
      // lists grow vectors of their own, not this one.
      if (auto st = readNode(nodes.emplace_back()); !st) return base::Fail(st.error());
    }
    return Value(std::move(nodes));
  }

  // The header byte holds an odd-length mark in its top bit and the number of packed bytes in the
  // lower seven, with two characters to a byte. A header of 0x83 means three bytes and 3 * 2 - 1 =
  // 5 characters.
  base::Status readPacked(std::uint8_t tag, std::string& text) {
    std::size_t start = pos_;
    auto header = readByte();
    if (!header) return base::Fail(header.error());
    bool odd = (*header & 0x80) != 0;
    auto raw = readRaw(*header & 0x7F);
    if (!raw) return base::Fail(raw.error());
    // Without this, the length computed below would be 0 - 1 and wrap to a huge size.
    if (odd && raw->empty()) {
      return base::Failf("empty packed string marked odd at position {}", start);
    }
    if (auto st = charge(raw->size() * 2); !st) return base::Fail(st.error());
    // 12..14 are outside the nibble alphabet, and the filler (15) belongs only in the slot an
    // odd length drops; '\0' marks them.
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    // The written zeros give values 12 to 15 an entry of their own, so any four-bit value is a
    // valid index.
    static constexpr char kNibbleDigits[] = "0123456789-.\0\0\0\0";
    const char* digits = tag == token::kHex8 ? kHexDigits : kNibbleDigits;
    text.resize(raw->size() * 2 - (odd ? 1 : 0));
    // Runs over the characters, not the bytes, so the unused low half of the last byte in an odd
    // string is never looked up.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::uint8_t byte = (*raw)[i / 2];
      // The high half comes first: the byte 0x1A gives "1A" with the hex digits and "1-" with the
      // nibble digits.
      const int value = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
      const char c = digits[value];
      // Only the nibble alphabet can get here, as the hex digits cover all sixteen values. The
      // output is then left partly filled.
      if (c == '\0') return base::Failf("unpackNibble with value {}", value);
      text[i] = c;
    }
    return {};
  }

  // `form` only words the error. An empty user is refused here, whereas readJIDPair() accepts one.
  base::Result<std::string> readUserText(std::string_view form) {
    if (nextIsText()) return readText();
    auto user = read(true);
    if (!user) return base::Fail(user.error());
    if (auto* text = std::get_if<std::string>(&*user)) return std::move(*text);
    return base::Fail(base::Wrapf(kErrInvalidJIDType, "{}: {} user is {}", kErrInvalidJIDType,
                                  form, valueTypeName(*user)));
  }

  // These address forms spell out their server even though the tag already implies it. It has to
  // be consumed to keep the cursor in step, and a different name is an error.
  base::Status expectServer(std::string_view expected) {
    if (nextIsText()) {
      auto text = readText();
      if (!text) return base::Fail(text.error());
      if (*text == expected) return {};
      return base::Fail(base::Wrapf(kErrInvalidJIDType, "{}: expected {:?}, got {:?}",
                                    kErrInvalidJIDType, expected, *text));
    }
    auto server = read(true);
    if (!server) return base::Fail(server.error());
    auto* text = std::get_if<std::string>(&*server);
    if (text == nullptr || *text != expected) {
      std::string got = text != nullptr ? *text : valueText(*server);
      return base::Fail(base::Wrapf(kErrInvalidJIDType, "{}: expected {:?}, got {:?}",
                                    kErrInvalidJIDType, expected, got));
    }
    return {};
  }

  // The parts come in a fixed order: user, two-byte device, two-byte integrator, server. Reading
  // them in another order would misplace the cursor for everything that follows.
  base::Result<JID> readInteropJID() {
    auto user = readUserText("interop");
    if (!user) return base::Fail(user.error());
    auto device = readInt(2);
    if (!device) return base::Fail(device.error());
    auto integrator = readInt(2);
    if (!integrator) return base::Fail(integrator.error());
    if (auto status = expectServer(InteropServer); !status) return base::Fail(status.error());
    JID jid = NewJID(*user, InteropServer);
    // Both numbers were read from two bytes, so they are at most 65535 and the casts lose nothing.
    jid.Device = static_cast<std::uint16_t>(*device);
    jid.Integrator = static_cast<std::uint16_t>(*integrator);
    return jid;
  }

  base::Result<JID> readFBJID() {
    auto user = readUserText("Messenger");
    if (!user) return base::Fail(user.error());
    auto device = readInt(2);
    if (!device) return base::Fail(device.error());
    if (auto status = expectServer(MessengerServer); !status) return base::Fail(status.error());
    JID jid = NewJID(*user, MessengerServer);
    jid.Device = static_cast<std::uint16_t>(*device);
    return jid;
  }

  // Here the two single-byte numbers precede the user, and no server name follows.
  base::Result<JID> readADJID() {
    auto agent = readByte();
    if (!agent) return base::Fail(agent.error());
    auto device = readByte();
    if (!device) return base::Fail(device.error());
    auto user = readUserText("device address");
    if (!user) return base::Fail(user.error());
    return NewADJID(*user, *agent, *device);
  }

  base::Result<JID> readJIDPair() {
    auto user = read(true);
    if (!user) return base::Fail(user.error());
    // The server is read before the user's type is examined, so when both are wrong the error is
    // about the server.
    auto server = read(true);
    if (!server) return base::Fail(server.error());
    auto* serverText = std::get_if<std::string>(&*server);
    if (serverText == nullptr) {
      return base::Fail(base::Wrapf(kErrInvalidJIDType, "{}: address server is {}",
                                    kErrInvalidJIDType, valueTypeName(*server)));
    }
    // The empty marker as user makes an address that consists of a server alone.
    if (std::holds_alternative<std::monostate>(*user)) return NewJID("", *serverText);
    auto* userText = std::get_if<std::string>(&*user);
    if (userText == nullptr) {
      return base::Fail(base::Wrapf(kErrInvalidJIDType, "{}: address user is {}",
                                    kErrInvalidJIDType, valueTypeName(*user)));
    }
    return NewJID(*userText, *serverText);
  }

  std::span<const std::uint8_t> data_;
  // Index of the next unread byte; it never passes data_.size(), so remaining() cannot wrap.
  std::size_t pos_ = 0;
  // Number of readNode() calls currently active.
  int depth_ = 0;
  std::size_t decoded_ = 0;  // the decoded size so far, see charge()
  bool inAddress_ = false;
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
  if (auto st = decoder.readNode(node); !st) return base::Fail(st.error());
  if (decoder.remaining() > 0) {
    // Bytes after the first node are an error, but the node itself was decoded in full and travels
    // inside the error, so a caller can still get at it.
    return base::Fail(base::Error::Typed(LeftoverBytesError{decoder.remaining(), std::move(node)}));
  }
  return node;
}

}  // namespace corvane
