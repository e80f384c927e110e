#include "corvane/socket/framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "corvane/socket/constants.h"

namespace corvane::socket {
namespace {

class RecordingSender : public BinarySender {
 public:
  base::Status SendBinary(const base::Context&, base::Bytes message) override {
    messages.push_back(std::move(message));
    return {};
  }
  std::vector<base::Bytes> messages;
};

base::Bytes frameOf(std::size_t n, std::uint8_t fill) { return base::Bytes(n, fill); }

TEST(FrameWriterTest, HeaderOnlyInFrontOfTheFirstFrame) {
  RecordingSender sender;
  FrameWriter writer(sender, base::Bytes(kConnectionHeader.begin(), kConnectionHeader.end()));
  ASSERT_TRUE(writer.SendFrame(base::Context::Background(), base::toBytes("hi")));
  ASSERT_TRUE(writer.SendFrame(base::Context::Background(), base::toBytes("there")));
  ASSERT_TRUE(writer.SendFrame(base::Context::Background(), {}));
  ASSERT_EQ(sender.messages.size(), 3u);
  EXPECT_EQ(base::hexEncode(sender.messages[0]), "57410603000002" + base::hexEncode("hi"));
  EXPECT_EQ(base::hexEncode(sender.messages[1]), "000005" + base::hexEncode("there"));
  EXPECT_EQ(base::hexEncode(sender.messages[2]), "000000");
}

TEST(FrameWriterTest, LargestPayloadPassesAndOneMoreIsRefused) {
  RecordingSender sender;
  FrameWriter writer(sender, {});
  base::Bytes payload(kFrameMaxSize - 1, 0x5a);
  ASSERT_TRUE(writer.SendFrame(base::Context::Background(), payload));
  ASSERT_EQ(sender.messages.size(), 1u);
  EXPECT_EQ(sender.messages[0].size(), kFrameMaxSize + 2);
  EXPECT_EQ(base::hexEncode(std::span(sender.messages[0]).first(3)), "ffffff");

  payload.push_back(0x5a);
  auto tooLarge = writer.SendFrame(base::Context::Background(), payload);
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(base::Is(tooLarge.error(), kErrFrameTooLarge));
  EXPECT_EQ(tooLarge.error().text(),
            "frame too large (got 16777216 bytes, max 16777216 bytes)");
  EXPECT_EQ(sender.messages.size(), 1u);
}

// A stream of three frames (one empty, one longer than 2^16 so all three length bytes count),
// delivered in every way a WebSocket could cut it.
class FrameAssemblerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames = {frameOf(5, 0x11), frameOf(0, 0), frameOf(70000, 0x22), frameOf(1, 0x33)};
    for (const auto& f : frames) {
      auto encoded = EncodeFrame({}, f);
      ASSERT_TRUE(encoded);
      stream.insert(stream.end(), encoded->begin(), encoded->end());
    }
  }

  // Feeds `stream` cut at `cuts` (ascending offsets) and returns what came out.
  std::vector<base::Bytes> feed(const std::vector<std::size_t>& cuts, int* warnings = nullptr) {
    FrameAssembler assembler([warnings](std::string_view line) {
      EXPECT_EQ(line, "Received partial header (report if this happens often)");
      if (warnings) ++*warnings;
    });
    std::vector<base::Bytes> out;
    std::size_t from = 0;
    auto push = [&](std::size_t to) {
      for (auto& f : assembler.Feed(std::span(stream).subspan(from, to - from))) {
        out.push_back(std::move(f));
      }
      from = to;
    };
    for (auto cut : cuts) push(cut);
    push(stream.size());
    EXPECT_EQ(assembler.pendingBytes(), 0u);
    return out;
  }

  std::vector<base::Bytes> frames;
  base::Bytes stream;
};

TEST_F(FrameAssemblerTest, WholeStreamInOneMessage) { EXPECT_EQ(feed({}), frames); }

TEST_F(FrameAssemblerTest, EveryTwoWaySplit) {
  // Every cut among the small frames and the big frame's edges; inside its body, every 97th
  // (all of them behave alike and each run copies the whole stream).
  for (std::size_t cut = 1; cut < stream.size(); cut += (cut > 40 && cut + 40 < stream.size()) ? 97 : 1) {
    ASSERT_EQ(feed({cut}), frames) << "cut at " << cut;
  }
}

TEST_F(FrameAssemblerTest, ThreeWaySplitsAroundTheLengths) {
  // Every pair of cuts within the first frames' headers and bodies, and around the big
  // frame's length prefix (offsets 11..13).
  std::vector<std::size_t> points;
  for (std::size_t i = 1; i <= 16; ++i) points.push_back(i);
  for (std::size_t i = 70010; i <= 70018 && i < stream.size(); ++i) points.push_back(i);
  for (auto a : points) {
    for (auto b : points) {
      if (a < b) {
        ASSERT_EQ(feed({a, b}), frames) << a << "," << b;
      }
    }
  }
}

TEST_F(FrameAssemblerTest, OneBytePerMessage) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  int warnings = 0;
  EXPECT_EQ(feed(cuts, &warnings), frames);
  // Each of the four length prefixes arrives as 1 byte, then 2 bytes: two notices apiece.
  EXPECT_EQ(warnings, 8);
}

TEST_F(FrameAssemblerTest, LengthSplitOnePlusTwoWarnsOnce) {
  int warnings = 0;
  EXPECT_EQ(feed({1}, &warnings), frames);
  EXPECT_EQ(warnings, 1);
}

TEST_F(FrameAssemblerTest, ResetDropsAFrameInProgress) {
  FrameAssembler assembler;
  EXPECT_TRUE(assembler.Feed(std::span(stream).first(20)).size() == 2);
  EXPECT_GT(assembler.pendingBytes(), 0u);
  assembler.Reset();
  EXPECT_EQ(assembler.pendingBytes(), 0u);
  auto out = assembler.Feed(*EncodeFrame({}, base::toBytes("next")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(base::asText(out[0]), "next");
}

}  // namespace
}  // namespace corvane::socket
