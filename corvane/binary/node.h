// Stanzas: XML-like elements with a tag, attributes and content, as they travel in the binary
// encoding (encoder.h, decoder.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "corvane/types/jid.h"

namespace corvane {

class AttrUtility;

// An attribute value. std::monostate is an absent value: never written by the encoder, and
// what the decoder produces for an attribute whose value is the empty marker. Decoded
// attributes are always text or JID; the other kinds exist for building outgoing stanzas
// (integers travel as decimal text, booleans as "true"/"false").
using AttrValue =
    std::variant<std::monostate, std::string, JID, std::int64_t, std::uint64_t, bool, base::Bytes>;

// The order of std::less<> on keys (bytes compared as unsigned, then the shorter first), with
// lookups by any text. Keys are short and differ early, so comparing them here costs less than
// the call to memcmp that std::less<> makes for each comparison: a decoded attribute takes two.
struct AttrKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// A stanza's attributes, ordered by key (AttrKeyLess), which makes encodings and log lines
// deterministic. The entries sit in one sorted array: a stanza carries a handful, so a search
// over them beats a tree's, and a decoded node allocates once for all of them instead of once
// per attribute. The interface is the part of std::map's that stanzas use, with one difference:
// an insertion or an erase moves the entries after it, so it invalidates iterators and
// references into the map as a vector's does.
class AttrMap {
 public:
  using key_type = std::string;
  using mapped_type = AttrValue;
  using value_type = std::pair<std::string, AttrValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  AttrMap() = default;
  // A repeated key keeps its first value, as std::map's does.
  AttrMap(std::initializer_list<value_type> entries);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // std::out_of_range when the key is missing.
  AttrValue& at(std::string_view key);
  const AttrValue& at(std::string_view key) const;
  // The value of `key`, added empty (std::monostate) when missing.
  AttrValue& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Adds `key` with a value made of `args` unless it is there; the entry and whether it was
  // added.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    auto it = lowerBound(key);
    if (it != end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  // The same, where `hint` is where the key is expected to go: an entry added at the end, as
  // a decoder adding keys in order does, costs one comparison instead of a search.
  iterator try_emplace(const_iterator hint, std::string&& key);
  std::pair<iterator, bool> insert(value_type entry);
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return insert(value_type(std::forward<Args>(args)...));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    auto added = try_emplace(key);
    added.first->second = std::forward<V>(value);
    return added;
  }
  // The number of entries removed (0 or 1).
  std::size_t erase(std::string_view key);
  iterator erase(const_iterator at) { return entries_.erase(at); }

  friend bool operator==(const AttrMap&, const AttrMap&) = default;

 private:
  iterator lowerBound(std::string_view key);

  std::vector<value_type> entries_;  // sorted by key, keys unique
};

struct Node;

// Content: nothing, child nodes, a byte string (length-prefixed binary data) or text (tokens and
// packed strings).
using NodeContent = std::variant<std::monostate, std::vector<Node>, base::Bytes, std::string>;

struct Node {
  std::string Tag;
  AttrMap Attrs;
  NodeContent Content;

  // The child nodes, or an empty list when the content is not a list of nodes.
  std::span<const Node> GetChildren() const;
  // The children with this tag, in order. The references point into this node.
  std::vector<std::reference_wrapper<const Node>> GetChildrenByTag(std::string_view tag) const;

  struct ChildLookup {
    const Node& node;  // the deepest node reached; refers into this node (or is this node)
    bool found;
  };
  // Steps, tag by tag, into the first child with that tag. When a tag is missing the result is
  // the node reached so far with found = false.
  ChildLookup GetOptionalChildByTag(std::span<const std::string_view> tags) const;
  template <class... Tags>
  ChildLookup GetOptionalChildByTag(const Tags&... tags) const {
    const std::string_view list[] = {std::string_view(tags)...};
    return GetOptionalChildByTag(std::span<const std::string_view>(list));
  }
  // The node of GetOptionalChildByTag without the flag: a missing tag yields the deepest node
  // reached (for a single tag, this node itself), never an empty node.
  template <class... Tags>
  const Node& GetChildByTag(const Tags&... tags) const {
    return GetOptionalChildByTag(tags...).node;
  }

  // A reader over this node's attributes. This node must outlive it.
  AttrUtility AttrGetter() const;

  // The text rendering for log lines, with secrets redacted (see SetIndentXML and
  // SetMaxBytesToPrintAsHex).
  std::string String() const;

  friend bool operator==(const Node&, const Node&) = default;
};

// Rendering settings, shared by the whole process. Indentation is off by default; byte strings
// that are not printable text and longer than the hex limit (default 128) print as a length.
void SetIndentXML(bool indent);
void SetMaxBytesToPrintAsHex(std::size_t limit);

// The default text form of an attribute value, as log lines show it.
std::string AttrValueText(const AttrValue& value);
// The kind of an attribute value as error messages name it ("string", "JID", "int64", ...).
std::string_view AttrValueTypeName(const AttrValue& value);

}  // namespace corvane
