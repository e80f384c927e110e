// Stanza codec throughput, side by side in one run with protobuf-lite on a message of the same
// size: a typical incoming message stanza (an enc child of 200 bytes) against a reply as the
// customer's phone sends it (extendedTextMessage with its context and quoted message, every
// field parsed). Each side encodes into a fresh buffer and decodes into a fresh object, as the
// client does. A delivery receipt is measured too. After the run the codec's rates are printed
// as ratios of protobuf's beside their goals; a missed goal makes the exit status 1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/goal.h"
#include "bench/reply_message.pb.h"
#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"

namespace {

using corvane::Node;

constexpr double kEncodeGoal = 0.5;  // of protobuf-lite's rate
constexpr double kDecodeGoal = 0.8;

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

std::size_t messageFrameSize() { return corvane::Marshal(messageStanza())->size(); }

// A reply whose encoding is `size` bytes long (the text is filled up to reach it).
velkor::bench::Message replyOfSize(std::size_t size) {
  velkor::bench::Message m;
  auto* ext = m.mutable_extendedtextmessage();
  ext->set_matchedtext("https://example.com/hours");
  ext->set_title("Opening hours");
  auto* context = ext->mutable_contextinfo();
  context->set_stanzaid("3EB0C431C26A1916E07A");
  context->set_participant("15551234567@s.whatsapp.net");
  context->mutable_quotedmessage()->set_conversation("Do you deliver on Saturdays?");
  std::string text = "Yes, we are open until six. See https://example.com/hours ";
  ext->set_text(text);
  while (m.ByteSizeLong() < size) {
    text.push_back('.');
    ext->set_text(text);
  }
  return m;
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

void BM_SerializeReplyProto(benchmark::State& state) {
  const auto reply = replyOfSize(messageFrameSize());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = reply.SerializeAsString();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseReplyProto(benchmark::State& state) {
  const std::string bytes = replyOfSize(messageFrameSize()).SerializeAsString();
  for (auto _ : state) {
    velkor::bench::Message msg;
    const bool ok = msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_EncodeMessage);
BENCHMARK(BM_SerializeReplyProto);
BENCHMARK(BM_DecodeMessage);
BENCHMARK(BM_ParseReplyProto);
BENCHMARK(BM_EncodeReceipt);
BENCHMARK(BM_DecodeReceipt);

}  // namespace

int main(int argc, char** argv) {
  using velkor::bench::Better;
  return velkor::bench::RunWithGoals(argc, argv, [](const auto& runs, auto& goals) {
    const auto ratio = [&](const char* codec, const char* proto, const char* name, double goal) {
      const double mine = runs.Rate(codec), theirs = runs.Rate(proto);
      if (mine == 0 || theirs == 0) return;  // one side filtered out: no figure to compare
      goals.Note(std::string(codec) + " rate", mine / 1e6, "MB/s");
      goals.Note(std::string(proto) + " rate", theirs / 1e6, "MB/s");
      goals.Check(name, mine / theirs, Better::kHigher, goal, "x protobuf-lite");
    };
    ratio("BM_EncodeMessage", "BM_SerializeReplyProto", "stanza encode", kEncodeGoal);
    ratio("BM_DecodeMessage", "BM_ParseReplyProto", "stanza decode", kDecodeGoal);
  });
}
