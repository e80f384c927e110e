// libFuzzer target for frame reassembly: a byte stream of length-prefixed frames, cut into
// WebSocket messages at fuzzer-chosen offsets (including inside a length and into empty
// messages), must give exactly the frames that a straight reading of the whole stream gives,
// and leave the unfinished rest pending.
//
// Input: byte 0 is the number of cuts (0-31), then two bytes per cut (offsets, taken modulo the
// stream length + 1), then the stream itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "corvane/socket/framing.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

struct Straight {
  std::vector<base::Bytes> frames;
  std::size_t rest = 0;  // bytes after the last whole frame
};

Straight readStraight(std::span<const std::uint8_t> stream) {
  Straight out;
  std::size_t at = 0;
  while (stream.size() - at >= 3) {
    const std::size_t length =
        (std::size_t{stream[at]} << 16) | (std::size_t{stream[at + 1]} << 8) | stream[at + 2];
    if (stream.size() - at - 3 < length) break;
    out.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 3),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 3 + length));
    at += 3 + length;
  }
  out.rest = stream.size() - at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cutCount = data[0] % 32;
  if (size < 1 + 2 * cutCount) return 0;
  std::span<const std::uint8_t> stream(data + 1 + 2 * cutCount, size - 1 - 2 * cutCount);

  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cutCount; ++i) {
    const std::size_t raw = std::size_t{data[1 + 2 * i]} << 8 | data[2 + 2 * i];
    cuts.push_back(raw % (stream.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(stream.size());

  corvane::socket::FrameAssembler assembler;
  std::vector<base::Bytes> frames;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    for (auto& frame : assembler.Feed(stream.subspan(from, cut - from))) {
      frames.push_back(std::move(frame));
    }
    from = cut;
  }

  const Straight want = readStraight(stream);
  if (frames != want.frames) fail();
  // An unfinished length stays whole; of an unfinished frame, only the payload so far is kept.
  const std::size_t pending = want.rest < 3 ? want.rest : want.rest - 3;
  if (assembler.pendingBytes() != pending) fail();
  return 0;
}
