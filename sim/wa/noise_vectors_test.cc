// The published Noise_XX_25519_AESGCM_SHA256 vectors through the stand-in's responder: it must
// read every initiator message, write its own message byte for byte, reach the same handshake
// hash, and carry the transport messages with the split keys. Then the responder's refusals.
#include "sim/wa/noise_responder.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/wa/frame_codec.h"

namespace velkor::sim::wa {
namespace {

struct Vector {
  std::string file;
  nlohmann::json v;
};

std::vector<Vector> loadVectors() {
  std::vector<Vector> out;
  for (const char* file : {"xx_25519_aesgcm_sha256.json", "xx_25519_aesgcm_sha256.snow.json"}) {
    std::ifstream in(std::string(VELKOR_TESTDATA_DIR) + "/noise/" + file);
    EXPECT_TRUE(in) << file;
    if (!in) continue;
    const auto doc = nlohmann::json::parse(in);
    for (const auto& v : doc["vectors"]) out.push_back({file, v});
  }
  return out;
}

base::Bytes hex(const nlohmann::json& v) {
  auto b = base::hexDecode(v.get<std::string>());
  EXPECT_TRUE(b) << v;
  return b ? *b : base::Bytes{};
}

CurveKeyPair pairOf(const nlohmann::json& priv) {
  auto pair = CurveKeyPairFrom(hex(priv));
  EXPECT_TRUE(pair) << pair.error().text();
  return pair ? *pair : CurveKeyPair{};
}

base::Bytes must(base::Result<base::Bytes> r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : base::Bytes{};
}

void append(base::Bytes& out, std::span<const std::uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}

TEST(NoiseVectors, ResponderReadsAndWritesEveryMessage) {
  const auto vectors = loadVectors();
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& [file, v] : vectors) {
    SCOPED_TRACE(file);
    const auto& messages = v["messages"];
    ASSERT_GE(messages.size(), 3u);
    NoiseResponder noise(hex(v["resp_prologue"]), pairOf(v["resp_static"]),
                         pairOf(v["resp_ephemeral"]), v["protocol_name"].get<std::string>());

    // -> e, with a payload in clear (the service sends none; the vectors do).
    const auto hello = hex(messages[0]["ciphertext"]);
    ASSERT_GE(hello.size(), kCurveKeySize);
    ASSERT_TRUE(noise.ReadEphemeral(std::span(hello).first(kCurveKeySize)));
    EXPECT_EQ(must(noise.ReadPayload(std::span(hello).subspan(kCurveKeySize))),
              hex(messages[0]["payload"]));

    // <- e, ee, s, es
    base::Bytes reply;
    append(reply, noise.WriteEphemeral());
    ASSERT_TRUE(noise.MixEE());
    append(reply, must(noise.WriteStatic()));
    ASSERT_TRUE(noise.MixES());
    append(reply, must(noise.WritePayload(hex(messages[1]["payload"]))));
    EXPECT_EQ(base::hexEncode(reply), messages[1]["ciphertext"].get<std::string>());

    // -> s, se
    const auto finish = hex(messages[2]["ciphertext"]);
    constexpr std::size_t kSealedKey = kCurveKeySize + kCipherTagSize;
    ASSERT_GE(finish.size(), kSealedKey);
    auto initiatorStatic = noise.ReadStatic(std::span(finish).first(kSealedKey));
    ASSERT_TRUE(initiatorStatic) << initiatorStatic.error().text();
    EXPECT_EQ(*initiatorStatic, pairOf(v["init_static"]).pub);
    ASSERT_TRUE(noise.MixSE());
    EXPECT_EQ(must(noise.ReadPayload(std::span(finish).subspan(kSealedKey))),
              hex(messages[2]["payload"]));
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(base::hexEncode(noise.HandshakeHash()), v["handshake_hash"].get<std::string>());
    }

    // Transport: even messages come from the initiator, odd ones are ours.
    auto ciphers = noise.Split();
    ASSERT_TRUE(ciphers) << ciphers.error().text();
    for (std::size_t i = 3; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const auto payload = hex(messages[i]["payload"]);
      const auto wire = hex(messages[i]["ciphertext"]);
      if (i % 2 == 0) {
        EXPECT_EQ(must(ciphers->receive.DecryptWithAd({}, wire)), payload);
      } else {
        EXPECT_EQ(base::hexEncode(must(ciphers->send.EncryptWithAd({}, payload))),
                  base::hexEncode(wire));
      }
    }
  }
}

// A fresh responder for the refusal cases.
NoiseResponder newResponder() {
  auto s = NewCurveKeyPair();
  auto e = NewCurveKeyPair();
  EXPECT_TRUE(s && e);
  return NoiseResponder(kConnectionHeader, s ? *s : CurveKeyPair{}, e ? *e : CurveKeyPair{});
}

TEST(NoiseResponderTest, RefusesEphemeralsOfTheWrongLength) {
  auto noise = newResponder();
  const auto hashBefore = noise.HandshakeHash();
  EXPECT_FALSE(noise.ReadEphemeral(base::Bytes(31, 9)));
  EXPECT_FALSE(noise.ReadEphemeral(base::Bytes(33, 9)));
  EXPECT_EQ(noise.HandshakeHash(), hashBefore);
}

TEST(NoiseResponderTest, RefusesALowOrderEphemeral) {
  // The all-zero point gives an all-zero shared secret, which the initiator would know.
  auto noise = newResponder();
  ASSERT_TRUE(noise.ReadEphemeral(base::Bytes(kCurveKeySize, 0)));
  EXPECT_FALSE(noise.MixEE());
}

TEST(NoiseResponderTest, TokensBeforeTheirKeysFailWithoutEffect) {
  auto noise = newResponder();
  EXPECT_FALSE(noise.MixEE());  // no initiator ephemeral yet
  EXPECT_FALSE(noise.MixES());
  EXPECT_FALSE(noise.MixSE());  // no initiator static yet
  // Still no key: a payload goes out in clear.
  const base::Bytes payload = base::toBytes("in clear");
  EXPECT_EQ(must(noise.WritePayload(payload)), payload);
}

}  // namespace
}  // namespace velkor::sim::wa
