// Decoding a typical incoming message, in one run: the stanza with the binary codec (Unpack and
// Unmarshal of a one-to-one message with an enc child of 200 bytes) against protobuf-lite parsing
// an end-to-end Message of the same byte size (a reply: extendedTextMessage with contextInfo),
// each into a fresh object as the receiver does. Reports bytes/s of input; the codec should reach
// at least half of protobuf-lite's rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"
#include "corvane/proto/e2e.pb.h"

namespace {

using corvane::Node;

Node messageStanza() {
  return Node{"message",
              {{"from", corvane::NewADJID("15551234567", 0, 12)},
               {"id", "3EB0C431C26A1916E07A"},
               {"notify", "Amina"},
               {"t", "1734250000"},
               {"type", "text"}},
              std::vector<Node>{Node{"enc", {{"type", "msg"}, {"v", "2"}}, base::Bytes(200, 0x5C)}}};
}

// The context of a reply (stanza id, participant, quoted message) as the sender writes it; this
// program's schema keeps ContextInfo's fields as unknown fields.
std::string replyContext() {
  corvane::proto::Message quoted;
  quoted.set_conversation("Do you deliver on Saturdays?");
  std::string ctx;
  auto field = [&ctx](int number, const std::string& value) {
    ctx.push_back(static_cast<char>(number << 3 | 2));
    ctx.push_back(static_cast<char>(value.size()));
    ctx += value;
  };
  field(1, "3EB0C431C26A1916E07A");
  field(2, "15551234567@s.whatsapp.net");
  field(3, quoted.SerializeAsString());
  return ctx;
}

// A reply whose encoding is `size` bytes long (the text is filled up to reach it).
std::string replyOfSize(std::size_t size) {
  corvane::proto::Message m;
  auto* ext = m.mutable_extendedtextmessage();
  ext->set_matchedtext("https://example.com/hours");
  ext->set_title("Opening hours");
  ext->mutable_contextinfo()->ParseFromString(replyContext());
  std::string text = "Yes, we are open until six. See https://example.com/hours ";
  ext->set_text(text);
  while (m.ByteSizeLong() < size) {
    text.push_back('.');
    ext->set_text(text);
  }
  return m.SerializeAsString();
}

void BM_DecodeMessageStanza(benchmark::State& state) {
  const auto frame = *corvane::Marshal(messageStanza());
  for (auto _ : state) {
    auto unpacked = corvane::Unpack(frame);
    auto decoded = corvane::Unmarshal(unpacked->data());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(frame.size());
}

void BM_ParseMessageProto(benchmark::State& state) {
  const std::string bytes = replyOfSize(corvane::Marshal(messageStanza())->size());
  for (auto _ : state) {
    auto msg = std::make_shared<corvane::proto::Message>();
    const bool ok = msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_DecodeMessageStanza);
BENCHMARK(BM_ParseMessageProto);

}  // namespace

BENCHMARK_MAIN();
