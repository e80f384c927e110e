/*
 * Turns a fault setting into its effect at separate points of a connection: the kind of answer the
 * client hello gets, the spoiled field of the server hello, and the cuts between WebSocket
 * messages. Nothing is kept between calls, and a handshake fault that a switch does not name takes
 * the default, which is normal behaviour.
 */
#include "sim/wa/fault_switches.h"

#include <algorithm>

namespace velkor::sim::wa {

HelloAnswer AnswerTo(HandshakeFault fault) {
  switch (fault) {
    case HandshakeFault::kSilence: return HelloAnswer::kSilence;
    case HandshakeFault::kClose: return HelloAnswer::kCloseFrame;
    case HandshakeFault::kDrop: return HelloAnswer::kDrop;
    case HandshakeFault::kGarbage: return HelloAnswer::kGarbage;
    default: return HelloAnswer::kAnswer;
  }
}

base::Bytes GarbageHello() { return {0xff, 0xff, 0xff, 0x07}; }

void AlterServerHello(HandshakeFault fault, ServerHelloFields& fields) {
  switch (fault) {
    case HandshakeFault::kShortEphemeral: fields.ephemeral.pop_back(); break;
    case HandshakeFault::kCorruptStatic:
      if (fields.encryptedStatic && !fields.encryptedStatic->empty()) {
        // Flipping one bit keeps the length, so only the content is wrong.
        fields.encryptedStatic->front() ^= 0x01;
      }
      break;
    case HandshakeFault::kMissingStatic: fields.encryptedStatic.reset(); break;
    case HandshakeFault::kMissingPayload: fields.encryptedPayload.reset(); break;
    default: break;
  }
}

std::vector<std::size_t> MessageEnds(const Framing& framing, std::span<const std::size_t> frameEnds,
                                     std::size_t streamSize) {
  if (streamSize == 0) return {};
  std::vector<std::size_t> ends;
  switch (framing.mode) {
    case Framing::Mode::kFramePerMessage: ends.assign(frameEnds.begin(), frameEnds.end()); break;
    case Framing::Mode::kOneMessage: break;
    case Framing::Mode::kChunks: {
      // A chunk of 0 becomes 1, since a zero step would never end the loop. Chunk 4 over 10 bytes
      // gives 4 and 8; the 10 is added below.
      const std::size_t step = std::max<std::size_t>(framing.chunk, 1);
      for (std::size_t at = step; at < streamSize; at += step) ends.push_back(at);
      break;
    }
    case Framing::Mode::kSplitAt:
      for (auto at : framing.splitAt) {
        if (at > 0 && at < streamSize) ends.push_back(at);
      }
      break;
  }
  ends.push_back(streamSize);
  // splitAt may be unordered or hold duplicates, and frameEnds can already contain streamSize.
  // Sorting comes first because unique only drops neighbours.
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  return ends;
}

}  // namespace velkor::sim::wa
