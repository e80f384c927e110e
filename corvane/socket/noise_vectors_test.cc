// The published Noise_XX_25519_AESGCM_SHA256 vectors, run through NoiseHandshake as initiator
// and as responder, and the transport messages through NoiseSocket's keys.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/socket/nonce.h"
#include "corvane/util/keys.h"

namespace corvane::socket {
namespace {

base::Bytes hex(const nlohmann::json& v) {
  auto b = base::hexDecode(v.get<std::string>());
  EXPECT_TRUE(b);
  return b ? *b : base::Bytes{};
}

struct Vector {
  std::string file;
  nlohmann::json v;
};

std::vector<Vector> loadAll() {
  std::vector<Vector> out;
  for (const char* file : {"xx_25519_aesgcm_sha256.json", "xx_25519_aesgcm_sha256.snow.json"}) {
    std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/noise/" + file);
    EXPECT_TRUE(in) << file;
    auto doc = nlohmann::json::parse(in);
    for (const auto& v : doc["vectors"]) out.push_back({file, v});
  }
  EXPECT_EQ(out.size(), 2u);
  return out;
}

// One side's keys and its handshake state.
struct Party {
  keys::KeyPair s, e;
  NoiseHandshake hs;
};

keys::KeyPair pairOf(const nlohmann::json& priv) {
  auto kp = keys::NewKeyPairFromPrivateKey(hex(priv));
  EXPECT_TRUE(kp);
  return kp ? *kp : keys::KeyPair{};
}

base::Bytes must(base::Result<base::Bytes> r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : base::Bytes{};
}

// Writes message i of the XX pattern for `self`, given the peer's public keys learnt so far.
// The first message has no key yet, so its payload travels in clear and is only hashed.
base::Bytes writeMessage(int i, Party& self, const keys::Key& peerE, const keys::Key& peerS,
                         std::span<const std::uint8_t> payload) {
  switch (i) {
    case 0:  // -> e
      self.hs.Authenticate(self.e.Pub);
      self.hs.Authenticate(payload);
      return base::concat({self.e.Pub, payload});
    case 1: {  // <- e, ee, s, es
      self.hs.Authenticate(self.e.Pub);
      EXPECT_TRUE(self.hs.MixSharedSecretIntoKey(self.e.Priv, peerE));
      auto encS = must(self.hs.Encrypt(self.s.Pub));
      EXPECT_TRUE(self.hs.MixSharedSecretIntoKey(self.s.Priv, peerE));
      return base::concat({self.e.Pub, encS, must(self.hs.Encrypt(payload))});
    }
    default: {  // -> s, se
      auto encS = must(self.hs.Encrypt(self.s.Pub));
      EXPECT_TRUE(self.hs.MixSharedSecretIntoKey(self.s.Priv, peerE));
      (void)peerS;
      return base::concat({encS, must(self.hs.Encrypt(payload))});
    }
  }
}

// Reads message i as the receiving side; returns the payload and fills in the peer's keys.
base::Bytes readMessage(int i, Party& self, keys::Key& peerE, keys::Key& peerS,
                        std::span<const std::uint8_t> msg) {
  switch (i) {
    case 0:
      std::copy(msg.begin(), msg.begin() + 32, peerE.begin());
      self.hs.Authenticate(peerE);
      self.hs.Authenticate(msg.subspan(32));
      return base::Bytes(msg.begin() + 32, msg.end());
    case 1: {
      std::copy(msg.begin(), msg.begin() + 32, peerE.begin());
      self.hs.Authenticate(peerE);
      EXPECT_TRUE(self.hs.MixSharedSecretIntoKey(self.e.Priv, peerE));
      auto s = must(self.hs.Decrypt(msg.subspan(32, 48)));
      EXPECT_EQ(s.size(), 32u);
      std::copy(s.begin(), s.end(), peerS.begin());
      EXPECT_TRUE(self.hs.MixSharedSecretIntoKey(self.e.Priv, peerS));
      return must(self.hs.Decrypt(msg.subspan(80)));
    }
    default: {
      auto s = must(self.hs.Decrypt(msg.first(48)));
      EXPECT_EQ(s.size(), 32u);
      std::copy(s.begin(), s.end(), peerS.begin());
      EXPECT_TRUE(self.hs.MixSharedSecretIntoKey(self.e.Priv, peerS));
      return must(self.hs.Decrypt(msg.subspan(48)));
    }
  }
}

// Runs one vector with our code on `ourSide` (0 initiator, 1 responder); the other side's
// messages are taken from the vector and must be readable.
void runVector(const Vector& vec, int ourSide) {
  const auto& v = vec.v;
  SCOPED_TRACE(vec.file + (ourSide == 0 ? " as initiator" : " as responder"));
  Party me;
  me.s = pairOf(ourSide == 0 ? v["init_static"] : v["resp_static"]);
  me.e = pairOf(ourSide == 0 ? v["init_ephemeral"] : v["resp_ephemeral"]);
  const auto name = v["protocol_name"].get<std::string>();
  ASSERT_TRUE(me.hs.Start(base::asBytes(name), hex(ourSide == 0 ? v["init_prologue"]
                                                                  : v["resp_prologue"])));
  keys::Key peerE{}, peerS{};
  const auto& messages = v["messages"];
  for (int i = 0; i < 3; ++i) {
    const auto payload = hex(messages[i]["payload"]);
    const auto wire = hex(messages[i]["ciphertext"]);
    if (i % 2 == ourSide) {
      EXPECT_EQ(base::hexEncode(writeMessage(i, me, peerE, peerS, payload)),
                base::hexEncode(wire))
          << "message " << i;
    } else {
      EXPECT_EQ(readMessage(i, me, peerE, peerS, wire), payload) << "message " << i;
    }
  }
  if (v.contains("handshake_hash")) {
    EXPECT_EQ(base::hexEncode(me.hs.Hash()), v["handshake_hash"].get<std::string>());
  }
  // Transport: initiator -> responder with the first split key, the reverse with the second,
  // each with its own counter from 0 and no associated data.
  auto split = me.hs.Split();
  ASSERT_TRUE(split) << split.error().text();
  NonceCounter initiatorNonces, responderNonces;
  for (std::size_t i = 3; i < messages.size(); ++i) {
    const bool fromInitiator = i % 2 == 0;
    const auto& key = fromInitiator ? split->first : split->second;
    auto nonce = (fromInitiator ? initiatorNonces : responderNonces).Next();
    ASSERT_TRUE(nonce);
    const auto payload = hex(messages[i]["payload"]);
    const auto wire = hex(messages[i]["ciphertext"]);
    EXPECT_EQ(base::hexEncode(must(key.Seal(*nonce, payload, {}))), base::hexEncode(wire))
        << "message " << i;
    EXPECT_EQ(must(key.Open(*nonce, wire, {})), payload) << "message " << i;
  }
}

TEST(NoiseVectors, InitiatorReproducesEveryMessage) {
  for (const auto& vec : loadAll()) runVector(vec, 0);
}

TEST(NoiseVectors, ResponderReproducesEveryMessage) {
  for (const auto& vec : loadAll()) runVector(vec, 1);
}

TEST(NoiseHandshakeTest, DecryptFailureAdvancesCounterButKeepsHash) {
  // Two handshakes in the same state; one encrypts two messages, the other loses the first.
  NoiseHandshake a, b;
  const std::string prologue = "WA\x06\x03";
  ASSERT_TRUE(a.Start(kNoiseStartPattern, base::asBytes(prologue)));
  ASSERT_TRUE(b.Start(kNoiseStartPattern, base::asBytes(prologue)));
  base::Bytes secret(32, 7);
  ASSERT_TRUE(a.MixIntoKey(secret));
  ASSERT_TRUE(b.MixIntoKey(secret));
  auto first = must(a.Encrypt(base::toBytes("one")));
  auto hashBefore = b.Hash();
  base::Bytes corrupted = first;
  corrupted[0] ^= 0x80;
  auto bad = b.Decrypt(corrupted);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), gcmutil::kErrOpenFailed));
  EXPECT_EQ(b.Hash(), hashBefore);
  // b's counter moved on to 1, but its hash lacks the first ciphertext, so a's second message
  // (counter 1, hash with the first ciphertext) is refused too: the handshake cannot recover.
  auto second = must(a.Encrypt(base::toBytes("two")));
  EXPECT_FALSE(b.Decrypt(second));
}

TEST(NoiseHandshakeTest, PatternNameLengths) {
  // Exactly 32 bytes are used as they are; the padded 28-byte name gives the same state.
  NoiseHandshake padded, exact;
  ASSERT_TRUE(padded.Start(base::asBytes("Noise_XX_25519_AESGCM_SHA256"), {}));
  ASSERT_TRUE(exact.Start(kNoiseStartPattern, {}));
  EXPECT_EQ(padded.Hash(), exact.Hash());
  // Before Start there is no key.
  NoiseHandshake fresh;
  EXPECT_FALSE(fresh.Encrypt(base::toBytes("x")));
}

TEST(NonceCounterTest, RefusesToWrap) {
  NonceCounter c(UINT32_MAX - 1);
  auto a = c.Next(), b = c.Next(), after = c.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(base::hexEncode(*a), "0000000000000000fffffffe");
  EXPECT_EQ(base::hexEncode(*b), "0000000000000000ffffffff");
  EXPECT_FALSE(after);
  c.Reset();
  EXPECT_EQ(base::hexEncode(*c.Next()), "000000000000000000000000");
}

}  // namespace
}  // namespace corvane::socket
