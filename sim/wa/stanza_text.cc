// The readable rendering of stanzas, for transcripts and test failures.
#include "sim/wa/stanza.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace velkor::sim::wa {

namespace {

constexpr std::size_t kHexLimit = 128;  // longer unprintable byte strings render as a length

// Valid UTF-8 without control characters other than line breaks and tabs.
bool printable(std::span<const std::uint8_t> b) {
  // Each branch moves `i` on by itself, one byte for ASCII and `len` for a longer sequence. Empty
  // input never enters the loop and counts as printable.
  for (std::size_t i = 0; i < b.size();) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    // Lead byte: the sequence length and the code point bits it carries.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) in lead position ends up here, as does 0xF8 or above.
      return false;
    }
    // Must come before the loop below, which reads `b[i + k]` unchecked: a sequence cut off at the
    // end of the input is refused here.
    if (i + len > b.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    // The smallest code point that needs this length, so that overlong forms fail: C0 80 decodes
    // to 0, which is below 0x80. Surrogates are not valid in UTF-8 either.
    const std::uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // C2 85 decodes to 0x85 and is refused, while C2 A0 gives 0xA0 and passes.
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    i += len;
  }
  return true;
}

constexpr std::string_view kRedacted = "[redacted]";

bool redactedAttr(std::string_view tag, std::string_view key) {
  return tag == "media_conn" && (key == "auth" || key == "ip_token");
}
bool redactedRelayChild(std::string_view tag) {
  return tag == "token" || tag == "auth_token" || tag == "key" || tag == "hbh_key";
}

// The result has at least one element: an empty string gives one empty line, and "a\n" gives "a"
// and an empty line.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = s.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(s.substr(from, nl - from));
  }
  lines.push_back(s.substr(from));
  return lines;
}

// Calls itself for child stanzas. The caller decides `redactContent`, because whether a child's
// content is hidden depends on the parent's tag, which the child cannot see.
std::string render(const Stanza& s, bool indent, bool redactContent) {
  std::vector<std::string> attrs;
  for (const auto& entry : s.attrs) {
    const std::string& key = entry.first;
    const std::string shown = redactedAttr(s.tag, key) ? std::string(kRedacted) : s.attr(key);
    attrs.push_back(fmt::format(" {}=\"{}\"", key, shown));
  }
  // Sorted so that equal stanzas give equal text whatever order the attributes are iterated in.
  std::sort(attrs.begin(), attrs.end());
  std::string head = "<" + s.tag;
  for (const auto& a : attrs) head += a;

  std::vector<std::string> lines;
  // Without `indent` a line break is written as a backslash and an n, which keeps the rendering on
  // one line.
  auto addText = [&](const std::string& text) {
    if (indent) {
      for (auto& l : splitLines(text)) lines.push_back(std::move(l));
    } else {
      std::string flat;
      for (char c : text) {
        if (c == '\n') {
          flat += "\\n";
        } else {
          flat.push_back(c);
        }
      }
      lines.push_back(std::move(flat));
    }
  };
  // Tested before the content's type, so text, bytes and nested children are all hidden alike. An
  // element without content still shows as empty.
  if (redactContent && !std::holds_alternative<std::monostate>(s.content)) {
    lines.emplace_back(kRedacted);
  } else if (const auto* children = std::get_if<std::vector<Stanza>>(&s.content)) {
    for (const auto& c : *children) {
      const bool redact = s.tag == "relay" && redactedRelayChild(c.tag);
      // The child's text is split again so that each enclosing level can put its own two spaces
      // before every line of it.
      for (auto& l : splitLines(render(c, indent, redact))) lines.push_back(std::move(l));
    }
  } else if (const auto* b = std::get_if<base::Bytes>(&s.content)) {
    if (printable(*b)) {
      addText(std::string(base::asText(*b)));
    } else if (b->size() > kHexLimit) {
      lines.push_back(fmt::format("<!-- {} bytes -->", b->size()));
    } else {
      lines.push_back(base::hexEncode(*b));
    }
  } else if (const auto* t = std::get_if<std::string>(&s.content)) {
    addText(*t);
  }

  // Only absent content closes the tag at once; an empty string or an empty list of children gives
  // `<a></a>`.
  if (std::holds_alternative<std::monostate>(s.content)) return head + "/>";
  std::string out = head + ">";
  // A single line stays between its tags even with `indent`, as in `<a>text</a>`; only two or more
  // lines are broken out.
  if (indent && lines.size() > 1) {
    for (const auto& l : lines) out += "\n  " + l;
    out += "\n";
  } else {
    for (const auto& l : lines) out += l;
  }
  return out + "</" + s.tag + ">";
}

}  // namespace

std::string Stanza::Text(bool indent) const { return render(*this, indent, false); }

std::ostream& operator<<(std::ostream& out, const Stanza& stanza) { return out << stanza.Text(); }
std::ostream& operator<<(std::ostream& out, const StanzaAddress& address) {
  return out << address.Text();
}

}  // namespace velkor::sim::wa
