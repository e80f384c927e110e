// libFuzzer target for the stanza codec: arbitrary frame payloads go through Unpack and
// Unmarshal; whatever decodes must encode again and decode to the same node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"

namespace {

// Small enough that a compression bomb costs little time per input.
constexpr std::size_t kFuzzInflateLimit = 1 << 20;

[[noreturn]] void fail() { std::abort(); }

bool reencodable(const corvane::Node& node) {
  // The encoder writes tag "0" as an empty list, leaves absent and empty attribute values out
  // and writes an empty child list as no content; the decoder can produce all of these.
  if (node.Tag == "0") return false;
  if (const auto* children = std::get_if<std::vector<corvane::Node>>(&node.Content)) {
    if (children->empty()) return false;  // written as "no content"
  }
  for (const auto& [key, value] : node.Attrs) {
    if (std::holds_alternative<std::monostate>(value)) return false;
    if (const auto* text = std::get_if<std::string>(&value); text && text->empty()) return false;
  }
  for (const auto& child : node.GetChildren()) {
    if (!reencodable(child)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto unpacked = corvane::Unpack({data, size}, kFuzzInflateLimit);
  if (!unpacked) return 0;
  auto node = corvane::Unmarshal(unpacked->data());
  if (!node) return 0;
  (void)node->String();
  if (!reencodable(*node)) return 0;
  // A decoded node always encodes, and its encoding is a fixed point: decoding and encoding it
  // again gives the same bytes (the node itself may normalise, e.g. raw text becomes bytes).
  auto frame = corvane::Marshal(*node);
  if (!frame) fail();
  auto again = corvane::Unpack(*frame);
  if (!again) fail();
  auto decoded = corvane::Unmarshal(again->data());
  if (!decoded) fail();
  auto frame2 = corvane::Marshal(*decoded);
  if (!frame2 || *frame2 != *frame) fail();
  return 0;
}
