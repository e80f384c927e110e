// The stand-in's frames: the length prefix at the limits, and reassembly from a stream cut
// anywhere, including inside a length prefix and around empty frames.
#include "sim/wa/frame_codec.h"

#include <gtest/gtest.h>

namespace velkor::sim::wa {
namespace {

TEST(FrameCodecTest, PrefixIsThreeBytesBigEndianUpToItsLimit) {
  base::Bytes out = {0xaa};  // appended to, never replaced
  ASSERT_TRUE(AppendFrame(out, base::Bytes{1, 2}));
  EXPECT_EQ(out, (base::Bytes{0xaa, 0, 0, 2, 1, 2}));

  base::Bytes largest;
  ASSERT_TRUE(AppendFrame(largest, base::Bytes(kMaxFramePayload, 7)));
  ASSERT_EQ(largest.size(), kFrameLengthSize + kMaxFramePayload);
  EXPECT_EQ(base::Bytes(largest.begin(), largest.begin() + 3), (base::Bytes{0xff, 0xff, 0xff}));

  base::Bytes untouched = {1};
  auto tooLarge = AppendFrame(untouched, base::Bytes(kMaxFramePayload + 1, 7));
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(base::Is(tooLarge.error(), kErrFrameTooLarge));
  EXPECT_EQ(untouched, base::Bytes{1});
}

// The frames of sizes 0, 1, 3 and 70000 (with a length byte of each order) in one stream.
struct Stream {
  std::vector<base::Bytes> payloads;
  base::Bytes bytes;
};

Stream sampleStream() {
  Stream s;
  for (std::size_t size : {0, 1, 3, 70000, 0}) {
    s.payloads.emplace_back(size, static_cast<std::uint8_t>(s.payloads.size() + 1));
    EXPECT_TRUE(AppendFrame(s.bytes, s.payloads.back()));
  }
  return s;
}

TEST(FrameCodecTest, FramesComeWholeHoweverTheStreamIsCut) {
  const Stream stream = sampleStream();
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // offsets where one piece ends and the next begins
  };
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.bytes.size(); ++i) everyByte.push_back(i);
  const std::vector<Case> cases = {
      {"Whole", {}},
      {"InsideTheFirstPrefix", {1, 2}},
      {"AfterTheEmptyFrame", {3}},
      {"InsideTheSecondPrefix", {5}},
      {"InsideTheLargePayload", {3 + 4 + 6 + 3 + 100, 3 + 4 + 6 + 3 + 65536}},
      {"InsideTheLastPrefix", {stream.bytes.size() - 1}},
      {"EveryByte", everyByte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::vector<base::Bytes> got;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
      for (auto& f : reader.Feed(std::span(stream.bytes).subspan(from, to - from))) {
        got.push_back(std::move(f));
      }
      from = to;
    };
    for (auto cut : c.cuts) feed(cut);
    feed(stream.bytes.size());
    EXPECT_EQ(got, stream.payloads);
    EXPECT_EQ(reader.Pending(), 0u);
  }
}

TEST(FrameCodecTest, PendingCountsAnIncompleteFrame) {
  FrameReader reader;
  EXPECT_TRUE(reader.Feed(base::Bytes{0, 0}).empty());
  EXPECT_EQ(reader.Pending(), 2u);
  EXPECT_TRUE(reader.Feed(base::Bytes{5, 'a', 'b'}).empty());
  EXPECT_EQ(reader.Pending(), 5u);
  auto frames = reader.Feed(base::Bytes{'c', 'd', 'e', 0});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], base::toBytes("abcde"));
  EXPECT_EQ(reader.Pending(), 1u);  // the start of the next prefix
}

}  // namespace
}  // namespace velkor::sim::wa
