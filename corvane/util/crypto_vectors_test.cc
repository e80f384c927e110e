// The published vectors in shared/testdata/crypto, reproduced through our wrappers.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "corvane/util/gcmutil.h"
#include "corvane/util/hashutil.h"
#include "corvane/util/hkdfutil.h"
#include "corvane/util/keys.h"

namespace corvane {
namespace {

// EXPECT does not stop the function. With a missing file, the message names it first and then
// parse throws on the unreadable stream, which ends the test.
nlohmann::json loadVectors(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/crypto/" + name);
  EXPECT_TRUE(in) << "missing test data " << name;
  return nlohmann::json::parse(in);
}

// ASSERT macros need a void function, so bad hex is recorded as a failure with EXPECT and an empty
// value is returned to let the caller go on.
base::Bytes hex(const nlohmann::json& v) {
  auto b = base::hexDecode(v.get<std::string>());
  EXPECT_TRUE(b) << v;
  return b ? *b : base::Bytes{};
}

TEST(CryptoVectors, HKDFSHA256MatchesRFC5869) {
  auto doc = loadVectors("hkdf_sha256.json");
  // The fixed count keeps a shortened vector file from passing with fewer cases.
  ASSERT_EQ(doc["cases"].size(), 3u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto ikm = hex(c["ikm"]), salt = hex(c["salt"]), info = hex(c["info"]);
    auto okm = hkdfutil::SHA256(ikm, salt, info, c["length"].get<std::size_t>());
    ASSERT_TRUE(okm) << okm.error().text();
    EXPECT_EQ(base::hexEncode(*okm), c["okm"].get<std::string>());
    // The extract step alone is HMAC(salt, ikm); an empty salt stands for 32 zero bytes.
    base::Bytes extractKey = salt.empty() ? base::Bytes(32, 0) : salt;
    // Checking the intermediate key as well shows whether a mismatch comes from the extract step
    // or from the expand step.
    EXPECT_EQ(base::hexEncode(hashutil::HMACSHA256(extractKey, ikm)), c["prk"].get<std::string>());
  }
}

// Tests both ends of the allowed range: 0 and one past kMaxLength are refused, while kMaxLength
// itself works. HKDF has an upper limit because its block counter is a single byte, which allows
// 255 blocks.
TEST(CryptoVectors, HKDFRejectsImpossibleLengths) {
  base::Bytes ikm(22, 0x0b);
  EXPECT_FALSE(hkdfutil::SHA256(ikm, {}, {}, 0));
  EXPECT_FALSE(hkdfutil::SHA256(ikm, {}, {}, hkdfutil::kMaxLength + 1));
  EXPECT_TRUE(hkdfutil::SHA256(ikm, {}, {}, hkdfutil::kMaxLength));
  // The Noise split derives from an empty secret.
  EXPECT_TRUE(hkdfutil::SHA256({}, ikm, {}, 64));
}

TEST(CryptoVectors, HMACSHA256MatchesRFC4231) {
  auto doc = loadVectors("hmac_sha256.json");
  // A missing or empty "cases" array would make the loop below pass without checking anything.
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(base::hexEncode(hashutil::HMACSHA256(hex(c["key"]), hex(c["data"]))),
              c["mac"].get<std::string>());
  }
}

TEST(CryptoVectors, SHA256OfPartsEqualsSHA256OfWhole) {
  // FIPS 180-2 "abc".
  const std::string abc = "abc";
  EXPECT_EQ(base::hexEncode(hashutil::SHA256({base::asBytes(abc)})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The parts are hashed as one continuous message: no separator goes between them, and the empty
  // part adds nothing.
  EXPECT_EQ(hashutil::SHA256({base::asBytes("a"), base::asBytes(""), base::asBytes("bc")}),
            hashutil::SHA256({base::asBytes(abc)}));
}

TEST(CryptoVectors, AES256GCMMatchesMcGrewViega) {
  auto doc = loadVectors("aes256gcm.json");
  ASSERT_EQ(doc["cases"].size(), 4u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto key = hex(c["key"]), iv = hex(c["iv"]), aad = hex(c["aad"]), pt = hex(c["plaintext"]);
    base::Bytes sealed = hex(c["ciphertext"]);
    auto tag = hex(c["tag"]);
    // The vectors list the tag separately, while gcmutil puts it directly after the ciphertext, so
    // the two are joined before comparing.
    sealed.insert(sealed.end(), tag.begin(), tag.end());

    auto enc = gcmutil::Encrypt(key, iv, pt, aad);
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(base::hexEncode(*enc), base::hexEncode(sealed));

    auto dec = gcmutil::Decrypt(key, iv, sealed, aad);
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_EQ(*dec, pt);

    base::Bytes flipped = sealed;
    // The last byte belongs to the tag. The ciphertext itself stays intact, so only the tag check
    // can refuse this input.
    flipped.back() ^= 0x01;
    auto bad = gcmutil::Decrypt(key, iv, flipped, aad);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), gcmutil::kErrOpenFailed));
    // Leaving out the additional data is a change only in cases that have some. The same sealed
    // bytes must then fail, which shows that the additional data is covered by the tag.
    if (!aad.empty()) {
      auto wrongAad = gcmutil::Decrypt(key, iv, sealed, base::Bytes{});
      ASSERT_FALSE(wrongAad);
      EXPECT_TRUE(base::Is(wrongAad.error(), gcmutil::kErrOpenFailed));
    }
  }
}

TEST(CryptoVectors, AES256GCMRejectsBadSizes) {
  base::Bytes key(32, 1), nonce(12, 2);
  // One byte short of a 32-byte key. The next line keeps a good key and uses an 8-byte nonce in
  // place of 12, so each call breaks one rule.
  EXPECT_FALSE(gcmutil::Cipher::New(base::Bytes(31, 1)));
  EXPECT_FALSE(gcmutil::Encrypt(key, base::Bytes(8, 0), {}, {}));
  // Shorter than a tag cannot be authentic.
  auto shortInput = gcmutil::Decrypt(key, nonce, base::Bytes(15, 0), {});
  // ASSERT stops the test here, so error() is read only from a result that did fail.
  ASSERT_FALSE(shortInput);
  EXPECT_TRUE(base::Is(shortInput.error(), gcmutil::kErrOpenFailed));
}

TEST(CryptoVectors, X25519ScalarMultMatchesRFC7748) {
  auto doc = loadVectors("x25519.json");
  for (const auto& c : doc["scalar_mult"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The scalar goes in exactly as the vector gives it; the clamping that RFC 7748 requires is
    // left to keys::X25519.
    auto out = keys::X25519(hex(c["scalar"]), hex(c["u"]));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(base::hexEncode(*out), c["output"].get<std::string>());
  }
}

// The million-step case takes about a minute even optimised; it runs when VELKOR_SLOW_TESTS=1.
TEST(CryptoVectors, X25519IteratedMatchesRFC7748) {
  auto doc = loadVectors("x25519.json");
  // The null check must come first, since building a std::string from a null pointer is undefined.
  const bool slowWanted = std::getenv("VELKOR_SLOW_TESTS") != nullptr &&
                          std::string(std::getenv("VELKOR_SLOW_TESTS")) == "1";
  int ran = 0;
  for (const auto& c : doc["iterated"]) {
    if (c.value("slow", false) && !slowWanted) continue;
    keys::Key k{}, u{};
    // Both values start as the number 9 in little-endian form: first byte 9, the other 31 zero.
    k[0] = u[0] = 9;
    const auto steps = c["iterations"].get<long>();
    for (long i = 0; i < steps; ++i) {
      auto next = keys::X25519(k, u);
      ASSERT_TRUE(next) << "step " << i;
      // The old k must move to u before k is overwritten. In the other order both would hold the
      // new value and the chain would leave the published sequence.
      u = k;
      k = *next;
    }
    EXPECT_EQ(base::hexEncode(k), c["k"].get<std::string>()) << steps << " iterations";
    ++ran;
  }
  // Skipped cases are not counted, so this fails if the filter or the file leaves fewer than two
  // cases that really ran.
  EXPECT_GE(ran, 2);
}

TEST(CryptoVectors, X25519DiffieHellmanMatchesRFC7748) {
  const auto dh = loadVectors("x25519.json")["diffie_hellman"];
  auto alice = keys::NewKeyPairFromPrivateKey(hex(dh["alice_private"]));
  auto bob = keys::NewKeyPairFromPrivateKey(hex(dh["bob_private"]));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(base::hexEncode(alice->Pub), dh["alice_public"].get<std::string>());
  EXPECT_EQ(base::hexEncode(bob->Pub), dh["bob_public"].get<std::string>());
  // The private key is kept as given, unclamped.
  EXPECT_EQ(base::toBytes(alice->Priv), hex(dh["alice_private"]));
  auto ab = keys::X25519(alice->Priv, bob->Pub);
  auto ba = keys::X25519(bob->Priv, alice->Pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(base::hexEncode(*ab), dh["shared"].get<std::string>());
  EXPECT_EQ(*ab, *ba);
}

}  // namespace
}  // namespace corvane
