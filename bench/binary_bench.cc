// Stanza codec throughput: encoding and decoding a typical incoming message (an enc child of
// about 200 bytes) and a delivery receipt. Reports bytes/s (frame bytes) and items/s (stanzas).
#include <benchmark/benchmark.h>

#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"

namespace {

using corvane::Node;

// The payload is a fixed 200-byte filler, so every run encodes the same content.
Node messageStanza() {
  return Node{"message",
              {{"from", corvane::NewADJID("15551234567", 0, 12)},
               {"id", "3EB0C431C26A1916E07A"},
               {"notify", "Amina"},
               {"t", "1734250000"},
               {"type", "text"}},
              std::vector<Node>{Node{"enc", {{"type", "msg"}, {"v", "2"}}, base::Bytes(200, 0x5C)}}};
}

// Has attributes but no content, so its cost is mostly that of the tag and attributes, in contrast
// to the message with its nested child.
Node receiptStanza() {
  return Node{"receipt",
              {{"from", corvane::NewJID("15551234567", corvane::DefaultUserServer)},
               {"id", "3EB0C431C26A1916E07A"},
               {"t", "1734250001"},
               {"type", "read"}},
              {}};
}

// Sums the real frame sizes as it goes, so bytes/s refers to encoded output. The caller builds the
// node beforehand, which keeps its construction out of the timed loop.
void encode(benchmark::State& state, const Node& node) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = corvane::Marshal(node);
    bytes += frame->size();
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

// Encodes once before the loop, so only Unpack and Unmarshal are timed. Unpack runs first because
// Unmarshal takes the data it yields.
void decode(benchmark::State& state, const Node& node) {
  auto frame = *corvane::Marshal(node);
  for (auto _ : state) {
    auto unpacked = corvane::Unpack(frame);
    auto decoded = corvane::Unmarshal(unpacked->data());
    benchmark::DoNotOptimize(decoded);
  }
  // Each pass reads the same frame, so the total is a product: 1,000 passes over a 300-byte frame
  // would count as 300,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_EncodeMessage(benchmark::State& state) { encode(state, messageStanza()); }
void BM_DecodeMessage(benchmark::State& state) { decode(state, messageStanza()); }
void BM_EncodeReceipt(benchmark::State& state) { encode(state, receiptStanza()); }
void BM_DecodeReceipt(benchmark::State& state) { decode(state, receiptStanza()); }

BENCHMARK(BM_EncodeMessage);
BENCHMARK(BM_DecodeMessage);
BENCHMARK(BM_EncodeReceipt);
BENCHMARK(BM_DecodeReceipt);

}  // namespace

BENCHMARK_MAIN();
