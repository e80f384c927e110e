#include "corvane/binary/node.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "corvane/binary/attrs.h"

namespace corvane {

AttrMap::AttrMap(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const value_type& e : entries) insert(e);
}

AttrMap::iterator AttrMap::lowerBound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const value_type& e, std::string_view k) { return AttrKeyLess{}(e.first, k); });
}

AttrMap::iterator AttrMap::find(std::string_view key) {
  auto it = lowerBound(key);
  return it != end() && it->first == key ? it : end();
}

AttrMap::const_iterator AttrMap::find(std::string_view key) const {
  return const_cast<AttrMap*>(this)->find(key);
}

AttrValue& AttrMap::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("AttrMap::at");
  return it->second;
}

const AttrValue& AttrMap::at(std::string_view key) const { return const_cast<AttrMap*>(this)->at(key); }

AttrMap::iterator AttrMap::try_emplace(const_iterator hint, std::string&& key) {
  const auto at = entries_.begin() + (hint - entries_.cbegin());
  const bool afterPrevious = at == entries_.begin() || AttrKeyLess{}(std::prev(at)->first, key);
  const bool beforeNext = at == entries_.end() || AttrKeyLess{}(key, at->first);
  if (afterPrevious && beforeNext)
    return entries_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                            std::forward_as_tuple());
  auto found = lowerBound(key);
  if (found != end() && found->first == key) return found;
  return entries_.emplace(found, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                          std::forward_as_tuple());
}

std::pair<AttrMap::iterator, bool> AttrMap::insert(value_type entry) {
  auto it = lowerBound(entry.first);
  if (it != end() && it->first == entry.first) return {it, false};
  return {entries_.emplace(it, std::move(entry)), true};
}

std::size_t AttrMap::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  entries_.erase(it);
  return 1;
}
namespace {

// Relaxed order is enough for both settings: each is an independent value, and no other data is
// published through it.
std::atomic<bool> indentXML{false};
std::atomic<std::size_t> maxBytesToPrintAsHex{128};

constexpr std::string_view kRedacted = "[redacted]";

// Valid UTF-8 without control characters (C0, DEL, C1): safe to show as text in a log line.
// Line breaks count as control characters here, so binary data never splits a log line.
bool printableUTF8(std::span<const std::uint8_t> data) {
  // Empty data passes as text, because the loop never runs.
  std::size_t i = 0;
  while (i < data.size()) {
    std::uint8_t b = data[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and has to exist: a lone 0xC3 gives 0 + 1 >= 1
    // and is rejected before the loop could read past the end.
    if (i + extra >= data.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      std::uint8_t c = data[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by extra. Without it overlong forms
    // would pass: C0 80 decodes to 0, below the 0x80 that a two-byte sequence requires.
    static constexpr std::uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x80 && cp <= 0x9F) return false;                    // C1 controls
    if (cp == 0x2028 || cp == 0x2029 || cp == 0x85) return false;  // line separators
    i += extra + 1;
  }
  return true;
}

// The result has at least one line: empty text gives one empty line, and a trailing line break
// gives an empty last line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string escapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void appendText(std::vector<std::string>& lines, std::string_view text, bool indent) {
  if (indent) {
    auto split = splitLines(text);
    lines.insert(lines.end(), split.begin(), split.end());
  } else {
    lines.push_back(escapeLineBreaks(text));
  }
}

std::string renderNode(const Node& node, bool redactContent);

std::string attributeString(const Node& node) {
  std::vector<std::string> parts;
  parts.reserve(node.Attrs.size());
  bool mediaConn = node.Tag == "media_conn";
  for (const auto& [key, value] : node.Attrs) {
    bool secret = mediaConn && (key == "auth" || key == "ip_token");
    parts.push_back(
        fmt::format("{}=\"{}\"", key, secret ? std::string(kRedacted) : AttrValueText(value)));
  }
  // The map is ordered by key, but this sorts the finished text, in which '=' takes part: for keys
  // a and a-b, a-b prints first because '-' sorts before '='.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& part : parts) {
    out += ' ';
    out += part;
  }
  return out;
}

std::vector<std::string> contentLines(const Node& node, bool indent) {
  std::vector<std::string> lines;
  if (const auto* children = std::get_if<std::vector<Node>>(&node.Content)) {
    bool relay = node.Tag == "relay";
    for (const Node& child : *children) {
      // A node cannot see its parent, so the redaction decision is made here and handed down as an
      // argument.
      bool secret = relay && (child.Tag == "token" || child.Tag == "auth_token" ||
                              child.Tag == "key" || child.Tag == "hbh_key");
      // The child comes back as one string and is split again so that the indentation below also
      // reaches its inner lines.
      auto split = splitLines(renderNode(child, secret));
      lines.insert(lines.end(), split.begin(), split.end());
    }
  } else if (const auto* bytes = std::get_if<base::Bytes>(&node.Content)) {
    if (printableUTF8(*bytes)) {
      // Printable bytes hold no line break, so this adds exactly one entry. Empty bytes add an
      // empty one, which makes the node print with an opening and a closing tag; an empty child
      // list adds none and prints as self-closing.
      appendText(lines, base::asText(*bytes), indent);
    } else if (bytes->size() > maxBytesToPrintAsHex.load(std::memory_order_relaxed)) {
      lines.push_back(fmt::format("<!-- {} bytes -->", bytes->size()));
    } else {
      lines.push_back(base::hexEncode(*bytes));
    }
  } else if (const auto* text = std::get_if<std::string>(&node.Content)) {
    appendText(lines, *text, indent);
  }
  // This condition has to match the one for newline in renderNode; otherwise a single line kept
  // inline would carry stray spaces.
  if (indent && lines.size() > 1) {
    for (auto& line : lines) line.insert(0, "  ");
  }
  return lines;
}

std::string renderNode(const Node& node, bool redactContent) {
  // Read once per node and passed on, so the lines and the breaks around them agree even if the
  // setting changes during rendering.
  bool indent = indentXML.load(std::memory_order_relaxed);
  std::vector<std::string> lines;
  // Skipping contentLines hides the whole subtree, whatever kind of content it is. Attributes are
  // still printed, and a node without content stays self-closing.
  if (redactContent && !std::holds_alternative<std::monostate>(node.Content)) {
    lines.emplace_back(kRedacted);
  } else {
    lines = contentLines(node, indent);
  }
  std::string attrs = attributeString(node);
  if (lines.empty()) return fmt::format("<{}{}/>", node.Tag, attrs);
  std::string_view newline = (indent && lines.size() > 1) ? "\n" : "";
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content += newline;
    content += lines[i];
  }
  return fmt::format("<{0}{1}>{3}{2}{3}</{0}>", node.Tag, attrs, content, newline);
}

}  // namespace

void SetIndentXML(bool indent) { indentXML.store(indent, std::memory_order_relaxed); }
void SetMaxBytesToPrintAsHex(std::size_t limit) {
  maxBytesToPrintAsHex.store(limit, std::memory_order_relaxed);
}

std::string AttrValueText(const AttrValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const JID& jid) const { return jid.String(); }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const base::Bytes& bytes) const { return base::hexEncode(bytes); }
  };
  return std::visit(Visitor{}, value);
}

std::string_view AttrValueTypeName(const AttrValue& value) {
  // The views refer to string literals, so they stay valid after the value is gone.
  struct Visitor {
    std::string_view operator()(std::monostate) const { return "nil"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(const JID&) const { return "JID"; }
    std::string_view operator()(std::int64_t) const { return "int64"; }
    std::string_view operator()(std::uint64_t) const { return "uint64"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(const base::Bytes&) const { return "bytes"; }
  };
  return std::visit(Visitor{}, value);
}

std::span<const Node> Node::GetChildren() const {
  if (const auto* children = std::get_if<std::vector<Node>>(&Content)) return *children;
  return {};
}

std::vector<std::reference_wrapper<const Node>> Node::GetChildrenByTag(
    std::string_view tag) const {
  std::vector<std::reference_wrapper<const Node>> found;
  for (const Node& child : GetChildren()) {
    if (child.Tag == tag) found.emplace_back(child);
  }
  return found;
}

Node::ChildLookup Node::GetOptionalChildByTag(std::span<const std::string_view> tags) const {
  const Node* current = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& child : current->GetChildren()) {
      // The first match is final, with no backtracking: if two x children exist and only the
      // second holds y, looking up x then y stops at the first x with found = false. An empty tag
      // list yields this node with found = true.
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {*current, false};
    current = next;
  }
  return {*current, true};
}

// Starts unredacted, since only a parent's rendering marks a child as secret. Attribute redaction
// depends on the node's own tag and still applies.
std::string Node::String() const { return renderNode(*this, false); }

}  // namespace corvane
