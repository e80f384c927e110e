/*
 * Turns a tree of stanzas into the binary frame form and back, with optional zlib compression
 * behind a leading flag byte. Encoding walks the tree depth first with a Writer, whose buffer
 * begins with the flag byte; compression then replaces what follows that byte. Decoding reads the
 * flag, inflates the rest if asked, and hands the body to a Reader, which carries a position in
 * the input and a nesting depth. The two classes mirror each other over one set of tag bytes, so a
 * change to how Writer lays out a value needs the matching change in Reader. Failures travel as
 * returned errors, and a failed encode discards the partly filled buffer.
 */
#include "sim/wa/stanza.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "corvane/service.h"
#include "sim/wa/stanza_dict.h"

namespace velkor::sim::wa {

const base::Error kErrStanzaInvalidNode = base::Error::Sentinel("invalid node");
const base::Error kErrStanzaInvalidToken = base::Error::Sentinel("invalid token with tag");
const base::Error kErrStanzaInvalidAddress = base::Error::Sentinel("invalid JID type");
const base::Error kErrStanzaNonStringKey = base::Error::Sentinel("non-string key");
const base::Error kErrStanzaTruncated = base::Error::Sentinel("unexpected end of input");
const base::Error kErrStanzaEmptyFrame = base::Error::Sentinel("empty frame without a flag byte");
const base::Error kErrStanzaTooLarge = base::Error::Sentinel("compressed frame inflates too far");

namespace {

// First bytes of an encoded value other than the single-byte tokens 1..235.
constexpr std::uint8_t kEmpty = 0;
constexpr std::uint8_t kDoubleFirst = 236;  // 236..239: dictionaries 0..3
constexpr std::uint8_t kDoubleLast = 239;
constexpr std::uint8_t kInvalidFirst = 240;  // 240..244 are never valid
constexpr std::uint8_t kInvalidLast = 244;
constexpr std::uint8_t kInterop = 245;
constexpr std::uint8_t kMessenger = 246;
constexpr std::uint8_t kDevice = 247;
constexpr std::uint8_t kList8 = 248;
constexpr std::uint8_t kList16 = 249;
constexpr std::uint8_t kPair = 250;
constexpr std::uint8_t kHex = 251;
constexpr std::uint8_t kBinary8 = 252;
constexpr std::uint8_t kBinary20 = 253;
constexpr std::uint8_t kBinary32 = 254;
constexpr std::uint8_t kNibble = 255;

// The decoder tests this as a bit and ignores the other bits of the flag byte; the encoder writes
// it as the whole byte.
constexpr std::uint8_t kFlagCompressed = 2;
// Counted in characters, not bytes: 127 characters pack into 64 bytes, which fits the seven count
// bits beside the odd flag.
constexpr std::size_t kMaxPacked = 127;
constexpr std::size_t kMaxBinary = 2'147'483'646;
constexpr std::size_t kMaxListItems = 65'535;
// Pads the low half of the last byte of an odd string. In the hex alphabet 15 is also 'F', so only
// the odd flag in the count byte tells padding from a digit.
constexpr std::uint8_t kFiller = 15;

constexpr std::string_view kLIDServer = "lid";
constexpr std::string_view kHostedServer = "hosted";
constexpr std::string_view kHostedLIDServer = "hosted.lid";
constexpr std::string_view kMessengerServer = "msgr";
constexpr std::string_view kInteropServer = "interop";

// ---------------------------------------------------------------------------------------------
// Packing alphabets. A nibble value maps to a character; -1 marks a value outside the alphabet.

constexpr std::array<int, 16> kNibbleChars = {'0', '1', '2', '3', '4', '5', '6', '7',
                                              '8', '9', '-', '.', -1,  -1,  -1,  -1};
constexpr std::array<int, 16> kHexChars = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

std::optional<std::uint8_t> nibbleOf(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c == '-') return 10;
  if (c == '.') return 11;
  return std::nullopt;
}

// Lower-case digits are refused because unpacking yields upper case: "ab" would come back as "AB".
// Such text takes the binary form instead.
std::optional<std::uint8_t> hexOf(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

template <class Alphabet>
bool packable(std::string_view s, Alphabet of) {
  return s.size() <= kMaxPacked &&
         std::all_of(s.begin(), s.end(), [&](char c) { return of(c).has_value(); });
}

// ---------------------------------------------------------------------------------------------
// Encoder

class Writer {
 public:
  Writer() { out_.push_back(0); }  // the flag byte

  base::Bytes take() && { return std::move(out_); }

  // Layout: list header, tag, key and value of each written attribute, then the content if there
  // is any. The list size is therefore odd without content and even with it, which is the only
  // sign the Reader has that content follows.
  base::Status node(const Stanza& s) {
    if (s.tag.empty()) return base::Fail(base::Error::Wrap(kErrStanzaInvalidNode, "empty tag"));
    if (s.tag == "0") {
      // The one tag that cannot travel as a string: "0" is a token, and a node of that tag is
      // written as an empty list.
      out_.insert(out_.end(), {kList8, 0});
      return {};
    }
    // The header comes before the items, so the attributes are counted first. This pass and the
    // writing loop must use the same test, or the size would not match what follows. With two
    // attributes, one of them empty, and a content, the size is 1 + 2 * 1 + 1 = 4.
    std::size_t attrs = 0;
    for (const auto& [key, value] : s.attrs) attrs += written(value) ? 1 : 0;
    const bool hasContent = !std::holds_alternative<std::monostate>(s.content);
    if (auto st = listHeader(1 + 2 * attrs + (hasContent ? 1 : 0)); !st) return st;
    if (auto st = string(s.tag); !st) return st;
    for (const auto& [key, value] : s.attrs) {
      if (!written(value)) continue;
      if (auto st = string(key); !st) return st;
      if (auto st = attr(value); !st) return st;
    }
    if (!hasContent) return {};
    return std::visit(
        [&](const auto& c) -> base::Status {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, std::vector<Stanza>>) {
            // An empty child list becomes the single byte 0, which reads back as absent content,
            // not as an empty list.
            if (auto st = listHeader(c.size()); !st) return st;
            for (const auto& child : c) {
              if (auto st2 = node(child); !st2) return st2;
            }
            return {};
          } else if constexpr (std::is_same_v<T, base::Bytes>) {
            return binary(c);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Text content may travel as a token or packed and then reads back as text. If it
            // falls through to the binary form, the Reader returns it as bytes, since the wire
            // form does not tell the two apart in content position.
            return string(c);
          } else {
            return {};
          }
        },
        s.content);
  }

 private:
  // Absent values and empty texts are left out, and do not count in the list size.
  static bool written(const StanzaAttr& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
    return true;
  }

  void u8(std::uint8_t b) { out_.push_back(b); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }

  // Picks the smallest header for n items: 0 gives the byte 0, 5 gives 248 5, and 300 gives 249 1
  // 44 (big-endian). A count above 65535 fails before any byte of the header is written.
  base::Status listHeader(std::size_t n) {
    if (n == 0) {
      u8(kEmpty);
    } else if (n <= 255) {
      u8(kList8);
      u8(static_cast<std::uint8_t>(n));
    } else if (n <= kMaxListItems) {
      u8(kList16);
      u16(static_cast<std::uint16_t>(n));
    } else {
      return base::Failf("too many items in one list: {}", n);
    }
    return {};
  }

  // Tries the forms in a fixed order: single-byte token, two-byte dictionary token, nibble
  // packing, hex packing, raw bytes. Plain digits suit both packings and go out as nibbles because
  // that test comes first; "12AB" fails it and is packed as hex. Only the raw form can fail, on
  // its length.
  base::Status string(std::string_view s) {
    if (auto t = stanzaSingleToken(s)) {
      u8(*t);
    } else if (auto d = stanzaDoubleToken(s)) {
      // The dictionary number is folded into the tag, so entry 7 of dictionary 2 is written as 238
      // 7.
      u8(static_cast<std::uint8_t>(kDoubleFirst + d->dictionary));
      u8(d->index);
    } else if (packable(s, nibbleOf)) {
      pack(kNibble, s, nibbleOf);
    } else if (packable(s, hexOf)) {
      pack(kHex, s, hexOf);
    } else {
      return binary(base::asBytes(s));
    }
    return {};
  }

  // Two characters go into each byte, the first in the high half. "12345" has (5 + 1) / 2 = 3
  // bytes and is odd, so the count byte is 0x83 and the data 0x12 0x34 0x5F. The caller must have
  // checked packable() with the same alphabet, because the results of `of` are dereferenced
  // without a test.
  template <class Alphabet>
  void pack(std::uint8_t tag, std::string_view s, Alphabet of) {
    u8(tag);
    const bool odd = s.size() % 2 == 1;
    u8(static_cast<std::uint8_t>((s.size() + 1) / 2 | (odd ? 0x80 : 0)));
    for (std::size_t i = 0; i < s.size(); i += 2) {
      const std::uint8_t hi = *of(s[i]);
      const std::uint8_t lo = i + 1 < s.size() ? *of(s[i + 1]) : kFiller;
      u8(static_cast<std::uint8_t>(hi << 4 | lo));
    }
  }

  // The length takes one, three or four bytes, big-endian. 300 bytes are announced as 253 0 1 44.
  // The three-byte form is used only below 2^20, so masking the top byte to four bits loses
  // nothing.
  base::Status binary(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n <= 255) {
      u8(kBinary8);
      u8(static_cast<std::uint8_t>(n));
    } else if (n < (std::size_t{1} << 20)) {
      u8(kBinary20);
      u8(static_cast<std::uint8_t>((n >> 16) & 0x0F));
      u8(static_cast<std::uint8_t>(n >> 8));
      u8(static_cast<std::uint8_t>(n));
    } else if (n <= kMaxBinary) {
      u8(kBinary32);
      u16(static_cast<std::uint16_t>(n >> 16));
      u16(static_cast<std::uint16_t>(n));
    } else {
      return base::Failf("length is too large: {}", n);
    }
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }

  // The value must have passed written(): for an absent one std::get would throw.
  base::Status attr(const StanzaAttr& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return string(*s);
    return address(std::get<StanzaAddress>(v));
  }

  // The server decides the form. Where the agent byte implies the server, the server's name is not
  // sent: device 3 of LID user 55 becomes 247 1 3 and then the text "55". Hosted addresses take
  // this form even for device 0, while device 0 of an ordinary or LID user goes out as a plain
  // user and server pair.
  base::Status address(const StanzaAddress& a) {
    const bool userOrLID = a.server == corvane::DefaultUserServer || a.server == kLIDServer;
    if ((userOrLID && a.device != 0) || a.server == kHostedServer || a.server == kHostedLIDServer) {
      if (a.device > 255) {
        return base::Failf("device {} of {} does not fit the one-byte device form", a.device,
                           a.Text());
      }
      u8(kDevice);
      u8(a.actualAgent());
      u8(static_cast<std::uint8_t>(a.device));
      return string(a.user);
    }
    // Here the server's name is sent although the tag already implies it; the Reader compares the
    // two. The device has two bytes, so the limit of 255 does not apply.
    if (a.server == kMessengerServer) {
      u8(kMessenger);
      if (auto st = string(a.user); !st) return st;
      u16(a.device);
      return string(a.server);
    }
    if (a.server == kInteropServer) {
      u8(kInterop);
      if (auto st = string(a.user); !st) return st;
      u16(a.device);
      u16(a.integrator);
      return string(a.server);
    }
    u8(kPair);
    // A missing user is written as the absent value, which the Reader accepts in a pair and turns
    // into an empty user.
    if (a.user.empty()) {
      u8(kEmpty);
    } else if (auto st = string(a.user); !st) {
      return st;
    }
    return string(a.server);
  }

  base::Bytes out_;
};

// ---------------------------------------------------------------------------------------------
// Decoder

// What one encoded value decodes to. Lists only ever hold stanzas; byte strings only appear in
// content position (elsewhere length-prefixed data reads as text).
using Value =
    std::variant<std::monostate, std::string, StanzaAddress, std::vector<Stanza>, base::Bytes>;

// Matters only for the length-prefixed binary forms, which become a string under kText and bytes
// under kContent. Tokens, packed strings, addresses and lists decode alike in both.
enum class Mode { kText, kContent };

// Wording for error texts. The cases follow the order of the alternatives in Value, so reordering
// those means changing this switch too.
std::string_view kindName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "nil";
    case 1:
      return "string";
    case 2:
      return "JID";
    case 3:
      return "[]Node";
    default:
      return "[]byte";
  }
}

std::string valueText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* a = std::get_if<StanzaAddress>(&v)) return a->Text();
  if (const auto* l = std::get_if<std::vector<Stanza>>(&v)) {
    return fmt::format("list of {} stanzas", l->size());
  }
  if (const auto* b = std::get_if<base::Bytes>(&v)) return base::hexEncode(*b);
  return "<nil>";
}

// Holds a view of the input, which must outlive it, and copies what it decodes. pos_ only moves
// forward, so one Reader decodes one document.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  base::Result<Stanza> document() {
    auto s = node();
    if (!s) return s;
    // The root stanza must use up the whole input; trailing bytes are an error, not a second
    // document.
    if (pos_ != data_.size()) {
      return base::Failf("{} leftover bytes after decoding", data_.size() - pos_);
    }
    return s;
  }

 private:
  // Every read passes through here before pos_ moves, so pos_ never exceeds the size and the
  // subtraction cannot wrap. Comparing with the remainder also avoids the overflow that pos_ + n
  // could have.
  base::Status need(std::size_t n) {
    if (data_.size() - pos_ < n) {
      return base::Fail(base::Wrapf(kErrStanzaTruncated, "{} at position {}: {} more bytes needed",
                                    kErrStanzaTruncated, pos_, n - (data_.size() - pos_)));
    }
    return {};
  }
  base::Result<std::uint8_t> u8() {
    if (auto st = need(1); !st) return base::Fail(st.error());
    return data_[pos_++];
  }
  base::Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (auto st = need(n); !st) return base::Fail(st.error());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Big-endian, at most four bytes wide, since the result has 32 bits: the bytes 1 and 44 give
  // 300.
  base::Result<std::uint32_t> beUint(std::size_t width) {
    auto b = bytes(width);
    if (!b) return base::Fail(b.error());
    std::uint32_t v = 0;
    for (auto x : *b) v = v << 8 | x;
    return v;
  }

  base::Result<std::size_t> listSize(std::uint8_t tag, std::size_t at) {
    switch (tag) {
      case kEmpty:
        return 0;
      case kList8:
        return beUint(1);
      case kList16:
        return beUint(2);
      default:
        return base::Failf("readListSize with unknown tag {} at position {}", tag, at);
    }
  }

  // node, nodeBody and value call one another for nested lists, and the depth count bounds that
  // recursion, including for lists found in a tag or attribute position. The body's result is held
  // in a variable so that the count drops again after a failure too.
  base::Result<Stanza> node() {
    if (depth_ >= kMaxStanzaDepth) {
      return base::Fail(base::Wrapf(kErrStanzaInvalidNode,
                                    "{}: nested deeper than {} at position {}",
                                    kErrStanzaInvalidNode, kMaxStanzaDepth, pos_));
    }
    ++depth_;
    auto s = nodeBody();
    --depth_;
    return s;
  }

  // The list size gives the shape: one tag, (size - 1) / 2 attribute pairs, and a content if the
  // size is even. Size 3 is one pair without content, size 4 one pair with content, and size 2
  // just a tag and content.
  base::Result<Stanza> nodeBody() {
    const std::size_t at = pos_;
    auto tag = u8();
    if (!tag) return base::Fail(tag.error());
    auto size = listSize(*tag, at);
    if (!size) return base::Fail(size.error());
    if (*size == 0) {
      return base::Fail(base::Wrapf(kErrStanzaInvalidNode, "{}: empty list at position {}",
                                    kErrStanzaInvalidNode, at));
    }
    const std::size_t tagAt = pos_;
    auto description = value(Mode::kText);
    if (!description) return base::Fail(description.error());
    const auto* tagText = std::get_if<std::string>(&*description);
    if (tagText == nullptr || tagText->empty()) {
      return base::Fail(base::Wrapf(kErrStanzaInvalidNode, "{}: tag at position {} is {} {}",
                                    kErrStanzaInvalidNode, tagAt, kindName(*description),
                                    tagText ? "empty" : valueText(*description)));
    }
    Stanza s;
    s.tag = std::move(*tagText);
    for (std::size_t i = 0; i < (*size - 1) / 2; ++i) {
      const std::size_t keyAt = pos_;
      auto key = value(Mode::kText);
      if (!key) return base::Fail(key.error());
      auto* keyText = std::get_if<std::string>(&*key);
      if (keyText == nullptr) {
        return base::Fail(base::Wrapf(kErrStanzaNonStringKey, "{} at position {} ({}): {}",
                                      kErrStanzaNonStringKey, keyAt, kindName(*key),
                                      valueText(*key)));
      }
      const std::size_t valueAt = pos_;
      auto v = value(Mode::kText);
      if (!v) return base::Fail(v.error());
      if (auto* text = std::get_if<std::string>(&*v)) {
        // A repeated key overwrites the earlier value, so the last one wins.
        s.attrs[std::move(*keyText)] = std::move(*text);
      } else if (auto* addr = std::get_if<StanzaAddress>(&*v)) {
        s.attrs[std::move(*keyText)] = std::move(*addr);
      } else if (std::holds_alternative<std::monostate>(*v)) {
        // An absent value keeps its key in the map, although the encoder would leave such an
        // attribute out.
        s.attrs[std::move(*keyText)] = std::monostate{};
      } else {
        return base::Fail(base::Wrapf(kErrStanzaInvalidNode,
                                      "{}: attribute '{}' at position {} holds a {}",
                                      kErrStanzaInvalidNode, *keyText, valueAt, kindName(*v)));
      }
    }
    if (*size % 2 == 0) {
      auto c = value(Mode::kContent);
      if (!c) return base::Fail(c.error());
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            // An address in content position is stored as its text; the other kinds are moved over
            // unchanged. An absent value leaves the content empty even though the list size
            // announced one.
            if constexpr (std::is_same_v<T, StanzaAddress>) {
              s.content = x.Text();
            } else {
              s.content = std::move(x);
            }
          },
          *c);
    }
    return s;
  }

  // Address parts (users and servers) are plain strings; refusing anything nested here keeps
  // the recursion to stanzas, whose depth is bounded.
  base::Result<Value> addressPart(bool allowAbsent) {
    const std::size_t at = pos_;
    if (auto st = need(1); !st) return base::Fail(st.error());
    // Only peeks at the tag, since value() has to read it again. Tags 245 to 250 are the address
    // and list forms, the ones that could nest.
    const std::uint8_t tag = data_[pos_];
    if ((tag >= kInterop && tag <= kPair) || (tag == kEmpty && !allowAbsent)) {
      return base::Fail(base::Wrapf(kErrStanzaInvalidAddress,
                                    "{}: address part at position {} is not a string (tag {})",
                                    kErrStanzaInvalidAddress, at, tag));
    }
    return value(Mode::kText);
  }

  base::Result<std::string> addressText() {
    auto v = addressPart(false);
    if (!v) return base::Fail(v.error());
    // std::get cannot throw here: with addresses, lists and the absent value refused, every tag
    // that still decodes in text mode gives a string.
    return std::move(std::get<std::string>(*v));
  }

  // Decodes one value by its first byte. The tests go through the tag ranges in ascending order
  // and each relies on the ones before it, so the binary forms 252 to 254 are what remains after
  // the switch.
  base::Result<Value> value(Mode mode) {
    const std::size_t at = pos_;
    auto tagOr = u8();
    if (!tagOr) return base::Fail(tagOr.error());
    const std::uint8_t tag = *tagOr;
    if (tag == kEmpty) return Value{};
    if (tag < kDoubleFirst) return Value{std::string(kStanzaSingleTokens[tag])};
    if (tag <= kDoubleLast) {
      auto index = u8();
      if (!index) return base::Fail(index.error());
      return Value{std::string(kStanzaDoubleTokens[tag - kDoubleFirst][*index])};
    }
    if (tag >= kInvalidFirst && tag <= kInvalidLast) {
      return base::Fail(base::Wrapf(kErrStanzaInvalidToken, "{} {} at position {}",
                                    kErrStanzaInvalidToken, tag, at));
    }
    switch (tag) {
      case kInterop:
      case kMessenger:
        return scopedAddress(tag);
      case kDevice: {
        auto agent = u8();
        if (!agent) return base::Fail(agent.error());
        auto device = u8();
        if (!device) return base::Fail(device.error());
        auto user = addressText();
        if (!user) return base::Fail(user.error());
        return Value{deviceAddress(std::move(*user), *agent, *device)};
      }
      case kPair: {
        auto user = addressPart(true);
        if (!user) return base::Fail(user.error());
        // Absence is allowed through here so that a pair without a server gets its own message
        // just below.
        auto server = addressPart(true);
        if (!server) return base::Fail(server.error());
        if (!std::holds_alternative<std::string>(*server)) {
          return base::Fail(base::Wrapf(kErrStanzaInvalidAddress,
                                        "{}: address pair at position {} without a server",
                                        kErrStanzaInvalidAddress, at));
        }
        StanzaAddress a;
        if (auto* u = std::get_if<std::string>(&*user)) a.user = std::move(*u);
        a.server = std::move(std::get<std::string>(*server));
        return Value{std::move(a)};
      }
      case kList8:
      case kList16: {
        auto n = beUint(tag == kList8 ? 1 : 2);
        if (!n) return base::Fail(n.error());
        std::vector<Stanza> list;
        // Every stanza takes at least two bytes: never reserve more than the input can hold.
        list.reserve(std::min<std::size_t>(*n, (data_.size() - pos_) / 2));
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto s = node();
          if (!s) return base::Fail(s.error());
          list.push_back(std::move(*s));
        }
        return Value{std::move(list)};
      }
      case kHex:
      case kNibble:
        return packed(tag);
      default:
        break;  // the three binary forms
    }
    auto n = tag == kBinary8 ? beUint(1) : tag == kBinary20 ? beUint(3) : beUint(4);
    if (!n) return base::Fail(n.error());
    // The three-byte length carries only 20 bits, so the top four are dropped: 0x12 0x00 0x05
    // means 0x20005 bytes.
    const std::size_t length = tag == kBinary20 ? (*n & 0xFFFFF) : *n;
    // The length is checked against the remaining input before anything is copied, so an oversized
    // claim fails without allocating memory for it.
    auto data = bytes(length);
    if (!data) return base::Fail(data.error());
    if (mode == Mode::kContent) return Value{base::Bytes(data->begin(), data->end())};
    return Value{std::string(base::asText(*data))};
  }

  // 245 (interop) and 246 (Messenger): user, device, [integrator,] server.
  base::Result<Value> scopedAddress(std::uint8_t tag) {
    const std::string_view want = tag == kInterop ? kInteropServer : kMessengerServer;
    StanzaAddress a;
    auto user = addressText();
    if (!user) return base::Fail(user.error());
    a.user = std::move(*user);
    auto device = beUint(2);
    if (!device) return base::Fail(device.error());
    a.device = static_cast<std::uint16_t>(*device);
    if (tag == kInterop) {
      auto integrator = beUint(2);
      if (!integrator) return base::Fail(integrator.error());
      a.integrator = static_cast<std::uint16_t>(*integrator);
    }
    auto server = addressText();
    if (!server) return base::Fail(server.error());
    if (*server != want) {
      return base::Fail(base::Wrapf(kErrStanzaInvalidAddress, "{}: expected \"{}\", got \"{}\"",
                                    kErrStanzaInvalidAddress, want, *server));
    }
    a.server = std::move(*server);
    return Value{std::move(a)};
  }

  // Reverses pack(): 0x83 0x12 0x34 0x5F has three bytes and the odd flag, and gives "12345". An
  // odd string needs at least one byte to hold its padding, so the flag with a count of zero is
  // refused.
  base::Result<Value> packed(std::uint8_t tag) {
    const auto& alphabet = tag == kNibble ? kNibbleChars : kHexChars;
    auto head = u8();
    if (!head) return base::Fail(head.error());
    const bool odd = (*head & 0x80) != 0;
    const std::size_t count = *head & 0x7F;
    if (odd && count == 0) {
      return base::Failf("packed string at position {} is odd but has no bytes", pos_ - 1);
    }
    auto data = bytes(count);
    if (!data) return base::Fail(data.error());
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      for (int shift : {4, 0}) {
        const int nibble = ((*data)[i] >> shift) & 0x0F;
        // In the nibble alphabet the filler may only pad the last character of an odd string.
        const bool padding = odd && i + 1 == count && shift == 0;
        if (padding) continue;
        // Only the nibble alphabet has gaps, at 12 to 15; in hex every value is a digit. The
        // padding half was skipped above, so its value is not checked.
        if (alphabet[static_cast<std::size_t>(nibble)] < 0) {
          return base::Failf("unpackNibble with value {}", nibble);
        }
        out.push_back(static_cast<char>(alphabet[static_cast<std::size_t>(nibble)]));
      }
    }
    return Value{std::move(out)};
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

base::Result<base::Bytes> inflate(std::span<const std::uint8_t> in) {
  // Header check first, so that a stream that is not zlib at all has its own error.
  if (in.size() < 2) return base::Failf("failed to create zlib reader: unexpected EOF");
  // The two zlib header bytes: the low half of the first is the method, the high half the window
  // size (7 means 32 KiB), and both together as a big-endian number must divide by 31. For example
  // 0x789C is 30876, or 31 * 996.
  if ((in[0] & 0x0F) != Z_DEFLATED || (in[0] >> 4) > 7 || ((in[0] << 8) | in[1]) % 31 != 0) {
    return base::Failf("failed to create zlib reader: zlib: invalid header");
  }
  // This bit announces a preset dictionary, and there is none to give the decompressor.
  if ((in[1] & 0x20) != 0) {
    return base::Failf("failed to create zlib reader: zlib: invalid dictionary");
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return base::Failf("failed to create zlib reader: out of memory");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  base::Bytes out;
  std::array<std::uint8_t, 16384> chunk;
  int rc = Z_OK;
  // Each round fills at most one chunk. When the input runs out before the stream ends, a later
  // call can make no progress and returns Z_BUF_ERROR, which is reported as an early end of input.
  // Every way out of the loop must release the state with inflateEnd.
  while (rc != Z_STREAM_END) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (z.msg ? z.msg : "corrupt stream");
      inflateEnd(&z);
      return base::Failf("zlib: {}", why);
    }
    const std::size_t produced = chunk.size() - z.avail_out;
    // Tested before the chunk is appended, so the output never grows past the limit however well
    // the input compresses; exactly the limit is still accepted.
    if (out.size() + produced > kMaxStanzaInflated) {
      inflateEnd(&z);
      return base::Fail(base::Wrapf(kErrStanzaTooLarge, "{}: more than {} bytes",
                                    kErrStanzaTooLarge, kMaxStanzaInflated));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  inflateEnd(&z);
  return out;
}

base::Result<base::Bytes> deflate(std::span<const std::uint8_t> in) {
  // compressBound gives the worst-case size, so the buffer has room even for data that does not
  // shrink. compress then replaces `size` with the length actually used, and the buffer is cut to
  // that.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  base::Bytes out(size);
  if (compress(out.data(), &size, in.data(), static_cast<uLong>(in.size())) != Z_OK) {
    return base::Failf("zlib: compression failed");
  }
  out.resize(size);
  return out;
}

std::string attrText(const StanzaAttr& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* a = std::get_if<StanzaAddress>(&v)) return a->Text();
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::uint8_t StanzaAddress::actualAgent() const {
  // The counterpart of deviceAddress: servers with a fixed agent give that number whatever
  // rawAgent holds, and only other servers fall back to rawAgent.
  if (server == corvane::DefaultUserServer) return 0;
  if (server == kLIDServer) return 1;
  if (server == kHostedServer) return 128;
  if (server == kHostedLIDServer) return 129;
  return rawAgent;
}

// Device 3 of LID user 55 reads "55:3@lid". A non-zero rawAgent also forces the device to be
// printed, even when it is 0, and an address without a server gives an empty text whatever its
// user.
std::string StanzaAddress::Text() const {
  if (server.empty()) return "";
  if (rawAgent != 0) return fmt::format("{}.{}:{}@{}", user, rawAgent, device, server);
  if (device != 0) return fmt::format("{}:{}@{}", user, device, server);
  if (user.empty()) return server;
  return user + "@" + server;
}

// Agents 1, 128 and 129 turn into a server and leave rawAgent at zero. Any other number, 0
// included, means the default user server and is kept in rawAgent, where Text() shows it if it is
// not zero.
StanzaAddress deviceAddress(std::string user, std::uint8_t agent, std::uint16_t device) {
  StanzaAddress a{.user = std::move(user), .device = device};
  switch (agent) {
    case 1:
      a.server = kLIDServer;
      break;
    case 128:
      a.server = kHostedServer;
      break;
    case 129:
      a.server = kHostedLIDServer;
      break;
    default:
      a.server = corvane::DefaultUserServer;
      a.rawAgent = agent;
  }
  return a;
}

// A view into this stanza, valid only while its content stays unchanged; content of another kind
// gives an empty view.
std::span<const Stanza> Stanza::children() const {
  if (const auto* c = std::get_if<std::vector<Stanza>>(&content)) return *c;
  return {};
}

// Looks at direct children only and returns the first match, or null. The pointer refers into this
// stanza's content.
const Stanza* Stanza::child(std::string_view want) const {
  for (const auto& c : children()) {
    if (c.tag == want) return &c;
  }
  return nullptr;
}

// A missing key, an absent value and an empty text all give "", so a caller that must tell them
// apart has to look in attrs.
std::string Stanza::attr(std::string_view key) const {
  auto it = attrs.find(key);
  return it == attrs.end() ? std::string() : attrText(it->second);
}

base::Result<base::Bytes> encodeStanza(const Stanza& stanza, StanzaCompression compression) {
  Writer w;
  if (auto st = w.node(stanza); !st) return base::Fail(st.error());
  auto payload = std::move(w).take();
  if (compression == StanzaCompression::kNone) return payload;
  // The flag byte stays outside the compressed data, because the decoder needs it to know whether
  // to inflate.
  auto packedBody = deflate(std::span(payload).subspan(1));
  if (!packedBody) return packedBody;
  base::Bytes out{kFlagCompressed};
  out.insert(out.end(), packedBody->begin(), packedBody->end());
  return out;
}

// Expects the body already inflated and without its flag byte.
base::Result<Stanza> decodeStanzaBody(std::span<const std::uint8_t> body) {
  return Reader(body).document();
}

base::Result<Stanza> decodeStanza(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return base::Fail(kErrStanzaEmptyFrame);
  // A payload of just an uncompressed flag byte gets past the empty check and fails in the Reader
  // as truncated input.
  if ((payload[0] & kFlagCompressed) == 0) return decodeStanzaBody(payload.subspan(1));
  auto body = inflate(payload.subspan(1));
  if (!body) return base::Fail(body.error());
  return decodeStanzaBody(*body);
}

}  // namespace velkor::sim::wa
