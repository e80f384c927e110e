#include "sim/wa/retry_receipts.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bytes.h"

namespace velkor::sim::wa {

namespace {

constexpr std::size_t kKeyIdSize = 3;
constexpr std::size_t kRegistrationSize = 4;
constexpr std::uint8_t kCurveKeyType = 0x05;
constexpr std::string_view kRetryVersion = "1";

// Fills from the last byte backwards: 0x010203 in 3 bytes gives 01 02 03, and 5 gives 00 00 05.
// Only the low 8 * size bits are kept, so a 3-byte id has to stay below 2^24. The size may be at
// most 4, as a 32-bit value cannot be shifted by 32 or more.
base::Bytes bigEndian(std::uint32_t v, std::size_t size) {
  base::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// The reverse of bigEndian: 00 01 02 gives 258. More than 4 bytes would push the first ones out,
// so callers check the length with sized first.
std::uint32_t readBigEndian(const base::Bytes& b) {
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

Stanza bytesNode(std::string tag, base::Bytes content) {
  return {.tag = std::move(tag), .content = std::move(content)};
}

Stanza keyNode(std::string tag, std::uint32_t id, const CurveKey& pub,
               const XEdDSASignature* signature) {
  std::vector<Stanza> parts{bytesNode("id", bigEndian(id, kKeyIdSize)),
                            bytesNode("value", base::toBytes(pub))};
  if (signature != nullptr) parts.push_back(bytesNode("signature", base::toBytes(*signature)));
  return {.tag = std::move(tag), .content = std::move(parts)};
}

// The bytes of a child of exactly `size` bytes (any size when 0), or a problem.
const base::Bytes* sized(const Stanza& parent, std::string_view tag, std::size_t size,
                         std::string_view where, std::vector<std::string>& problems) {
  // A missing child and a child whose content is not bytes are reported alike. Null means the
  // problem is already recorded, so callers just skip the value. The result points into the stanza
  // and is valid only as long as that is.
  const Stanza* c = parent.child(tag);
  const base::Bytes* b = c ? std::get_if<base::Bytes>(&c->content) : nullptr;
  if (b == nullptr) {
    problems.push_back(fmt::format("{}: no <{}> with bytes", where, tag));
    return nullptr;
  }
  if (size != 0 && b->size() != size) {
    problems.push_back(fmt::format("{}: <{}> has {} bytes, want {}", where, tag, b->size(), size));
    return nullptr;
  }
  return b;
}

template <std::size_t N>
std::array<std::uint8_t, N> arrayOf(const base::Bytes& b) {
  std::array<std::uint8_t, N> a{};
  // Reads N bytes without looking at the length, so b must have passed sized with the same N.
  std::copy_n(b.begin(), N, a.begin());
  return a;
}

}  // namespace

Stanza BuildRetryReceipt(const RetryReceiptRequest& s) {
  Stanza r{.tag = "receipt"};
  r.attrs["from"] = s.from;
  r.attrs["id"] = s.id;
  r.attrs["t"] = std::to_string(s.t);
  r.attrs["type"] = std::string(kRetryReceiptType);
  if (s.recipient) r.attrs["recipient"] = *s.recipient;
  if (!s.category.empty()) r.attrs["category"] = s.category;
  Stanza retry{.tag = "retry"};
  retry.attrs["count"] = std::to_string(s.count);
  retry.attrs["id"] = s.id;
  retry.attrs["t"] = std::to_string(s.t);
  retry.attrs["v"] = std::string(kRetryVersion);
  std::vector<Stanza> children{std::move(retry),
                               bytesNode("registration", bigEndian(s.registrationId, 4))};
  if (s.keys) {
    std::vector<Stanza> keys{bytesNode("type", base::Bytes{kCurveKeyType}),
                             bytesNode("identity", base::toBytes(s.keys->identity))};
    if (s.keys->preKey) keys.push_back(keyNode("key", s.keys->preKey->id, s.keys->preKey->pub, nullptr));
    keys.push_back(keyNode("skey", s.keys->signedPreKey.id, s.keys->signedPreKey.pub,
                           &s.keys->signedPreKey.signature));
    if (s.keys->deviceIdentity) keys.push_back(bytesNode("device-identity", *s.keys->deviceIdentity));
    children.push_back({.tag = "keys", .content = std::move(keys)});
  }
  r.content = std::move(children);
  return r;
}

ClientRetryReceipt ParseClientRetryReceipt(const Stanza& receipt) {
  ClientRetryReceipt out{.id = receipt.attr("id"), .to = receipt.attr("to")};
  auto& problems = out.problems;
  if (receipt.attr("type") != kRetryReceiptType) {
    problems.push_back(fmt::format("type \"{}\", want \"retry\"", receipt.attr("type")));
  }
  if (out.id.empty()) problems.push_back("no id");
  if (const Stanza* retry = receipt.child("retry")) {
    out.retryId = retry->attr("id");
    out.retryT = retry->attr("t");
    out.retryV = retry->attr("v");
    // std::stoi throws on "" or "abc" and on a number too big for int, which leaves count empty.
    // It stops at the first odd character, so "2x" gives 2 with used at 1; the length check then
    // clears the count.
    try {
      std::size_t used = 0;
      const std::string c = retry->attr("count");
      out.count = std::stoi(c, &used);
      if (used != c.size()) out.count.reset();
    } catch (const std::exception&) {
    }
    if (!out.count) problems.push_back(fmt::format("<retry count=\"{}\">", retry->attr("count")));
    if (out.retryId != out.id) problems.push_back("<retry id> is not the receipt's id");
    if (out.retryT.empty()) problems.push_back("<retry> without t");
    if (out.retryV != kRetryVersion) problems.push_back(fmt::format("<retry v=\"{}\">", out.retryV));
  } else {
    problems.push_back("no <retry>");
  }
  // Read before <keys> because the bundle needs it, and because it is required even in a receipt
  // without keys.
  const base::Bytes* reg = sized(receipt, "registration", kRegistrationSize, "receipt", problems);
  if (reg) out.registrationId = readBigEndian(*reg);
  const Stanza* keys = receipt.child("keys");
  out.hasKeys = keys != nullptr;
  if (keys == nullptr) return out;
  const auto order = [&] {
    std::vector<std::string> tags;
    for (const auto& c : keys->children()) tags.push_back(c.tag);
    return tags;
  }();
  const std::vector<std::string> want{"type", "identity", "key", "skey", "device-identity"};
  // The whole list is compared, so a missing, extra, repeated or misplaced child is reported.
  // Parsing goes on by tag name all the same.
  if (order != want) {
    problems.push_back(fmt::format("<keys> children {}, want type identity key skey device-identity",
                                   fmt::join(order, " ")));
  }
  const base::Bytes* type = sized(*keys, "type", 1, "keys", problems);
  if (type && (*type)[0] != kCurveKeyType) problems.push_back("keys: <type> is not 05");
  const base::Bytes* identity = sized(*keys, "identity", kCurveKeySize, "keys", problems);
  PreKeyBundle bundle;
  bool signedKey = false;
  if (const Stanza* key = keys->child("key")) {
    const base::Bytes* id = sized(*key, "id", kKeyIdSize, "keys: key", problems);
    const base::Bytes* value = sized(*key, "value", kCurveKeySize, "keys: key", problems);
    // An unreadable one-time prekey does not prevent a bundle; it then just has no oneTimePreKey,
    // and preKeyId stays empty.
    if (id && value) {
      bundle.oneTimePreKey = OneTimePreKey{.id = readBigEndian(*id), .pub = arrayOf<kCurveKeySize>(*value)};
      out.preKeyId = bundle.oneTimePreKey->id;
    }
  } else {
    problems.push_back("keys: no <key>");
  }
  if (const Stanza* skey = keys->child("skey")) {
    const base::Bytes* id = sized(*skey, "id", kKeyIdSize, "keys: skey", problems);
    const base::Bytes* value = sized(*skey, "value", kCurveKeySize, "keys: skey", problems);
    const base::Bytes* sig = sized(*skey, "signature", kXEdDSASignatureSize, "keys: skey", problems);
    if (id && value && sig) {
      // The signature is only copied here; whether it matches the identity key is not checked.
      bundle.signedPreKey = {.id = readBigEndian(*id), .pub = arrayOf<kCurveKeySize>(*value),
                             .signature = arrayOf<kXEdDSASignatureSize>(*sig)};
      signedKey = true;
    }
  } else {
    problems.push_back("keys: no <skey>");
  }
  // Size 0 accepts any length; only the presence of the bytes is kept, not their content.
  out.deviceIdentity = sized(*keys, "device-identity", 0, "keys", problems) != nullptr;
  if (identity && reg && signedKey) {
    bundle.identity = arrayOf<kCurveKeySize>(*identity);
    // registrationId has a value here, since a non-null reg set it above.
    bundle.registrationId = *out.registrationId;
    out.bundle = bundle;
  }
  return out;
}

}  // namespace velkor::sim::wa
