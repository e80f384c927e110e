#include "corvane/util/cbcutil.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/encoding.h"

namespace corvane {
namespace {

base::Bytes hex(std::string_view s) { return *base::hexDecode(s); }

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt); with PKCS#7 a whole block of padding follows.
const std::string_view kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string_view kIV = "000102030405060708090a0b0c0d0e0f";
const std::string_view kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string_view kCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(CBC, MatchesNISTVectorAndRoundTrips) {
  auto ct = cbcutil::Encrypt(hex(kKey), hex(kIV), hex(kPlain));
  ASSERT_TRUE(ct) << ct.error().text();
  ASSERT_EQ(ct->size(), 80u);
  EXPECT_EQ(base::hexEncode(std::span(*ct).first(64)), kCipher);
  auto pt = cbcutil::Decrypt(hex(kKey), hex(kIV), *ct);
  ASSERT_TRUE(pt) << pt.error().text();
  EXPECT_EQ(base::hexEncode(*pt), kPlain);
}

TEST(CBC, PaddingLengthsRoundTrip) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u}) {
    base::Bytes plain(n, 0xab);
    auto ct = cbcutil::Encrypt(hex(kKey), hex(kIV), plain);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), (n / 16 + 1) * 16) << n;
    auto back = cbcutil::Decrypt(hex(kKey), hex(kIV), *ct);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain);
  }
}

TEST(CBC, DecryptRejectsMalformedInput) {
  auto good = *cbcutil::Encrypt(hex(kKey), hex(kIV), base::toBytes("hello"));
  // Flipping a bit of the IV changes the same bit of the first plaintext block; bit 0 of the
  // last byte turns the padding byte 0x0b into 0x0a, which no longer matches the others.
  base::Bytes badIV = hex(kIV);
  badIV[15] ^= 0x01;
  struct Case {
    const char* name;
    base::Bytes iv, ct;
  } cases[] = {
      {"empty", hex(kIV), {}},
      {"not whole blocks", hex(kIV), base::Bytes(good.begin(), good.end() - 1)},
      {"broken padding", badIV, good},
  };
  for (const auto& c : cases) {
    auto r = cbcutil::Decrypt(hex(kKey), c.iv, c.ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), cbcutil::kErrBadCiphertext)) << c.name;
  }
  EXPECT_FALSE(cbcutil::Encrypt(base::Bytes(16, 0), hex(kIV), {}));
  EXPECT_FALSE(cbcutil::Decrypt(hex(kKey), base::Bytes(12, 0), good));
}

// One Decrypter serves a whole batch: a failed ciphertext or another key must not leave state
// behind for the next one.
TEST(CBC, ReusedDecrypterGivesEachCiphertextItsOwnResult) {
  const base::Bytes otherKey(32, 0x5c);
  const auto good = *cbcutil::Encrypt(hex(kKey), hex(kIV), hex(kPlain));
  const auto other = *cbcutil::Encrypt(otherKey, hex(kIV), base::toBytes("other key"));
  base::Bytes badIV = hex(kIV);
  badIV[15] ^= 0x01;
  cbcutil::Decrypter d;
  auto bad = d.Decrypt(hex(kKey), badIV, *cbcutil::Encrypt(hex(kKey), hex(kIV), {}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), cbcutil::kErrBadCiphertext));
  auto first = d.Decrypt(hex(kKey), hex(kIV), good);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(base::hexEncode(*first), kPlain);
  auto second = d.Decrypt(otherKey, hex(kIV), other);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(base::toText(*second), "other key");
  EXPECT_FALSE(d.Decrypt(hex(kKey), hex(kIV), other)) << "the previous key must not linger";
}

}  // namespace
}  // namespace corvane
