// The stand-in's CipherState: the nonce layout at the edges of its range, the reserved last
// nonce, and what a ciphertext that does not open does to the counter.
#include "sim/wa/noise_cipher.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace velkor::sim::wa {
namespace {

// Byte i is i * 7 + 1, so the key runs 1, 8, 15 up to 218 at i = 31. No value passes 255 and no
// two are equal, so a key read in the wrong order would change the ciphertext.
const CipherKey kKey = [] {
  CipherKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

// AES-256-GCM straight from OpenSSL, with the 12-byte nonce given in hex.
base::Bytes sealWithNonce(std::string_view nonceHex, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> plaintext) {
  auto nonce = base::hexDecode(nonceHex);
  EXPECT_TRUE(nonce && nonce->size() == 12);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as its plaintext, so the 9 bytes of "plaintext" need 25 here: 9 of
  // body, then 16 of tag.
  base::Bytes out(plaintext.size() + kCipherTagSize);
  int len = 0;
  // 12 bytes is OpenSSL's default nonce length for GCM, so no call to set the length is needed.
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), kKey.data(), nonce->data(), nullptr),
            1);
  // A null output buffer tells OpenSSL that this input is associated data; it has to come before
  // the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // Finishing writes no bytes in GCM but computes the tag, which cannot be fetched before this
  // call.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()),
            1);
  return out;
}

TEST(CipherStateTest, NonceIsFourZeroBytesThenTheCounterBigEndian) {
  // 2^32 is where a 32-bit counter would wrap or stop; the Noise counter goes on.
  struct Case {
    std::uint64_t n;
    const char* nonce;
  };
  const base::Bytes ad = base::toBytes("ad"), plain = base::toBytes("plaintext");
  // The last case is the highest counter that may still be used. The mixed-digit case fixes the
  // byte order: little-endian would end in 0807060504030201 instead.
  for (const Case& c :
       {Case{0, "000000000000000000000000"}, Case{1, "000000000000000000000001"},
        Case{0x1'0000'0000, "000000000000000100000000"},
        Case{0x0102030405060708, "000000000102030405060708"},
        Case{std::numeric_limits<std::uint64_t>::max() - 1, "00000000fffffffffffffffe"}}) {
    SCOPED_TRACE(c.nonce);
    // Each side needs its own object, since sealing moves the counter: a single one would seal at
    // n and then try to open at n + 1.
    CipherState sender(kKey), receiver(kKey);
    sender.SetNonce(c.n);
    receiver.SetNonce(c.n);
    auto sealed = sender.EncryptWithAd(ad, plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // A round trip alone would also pass with a wrong nonce layout that both sides share, so the
    // bytes are compared with OpenSSL's own.
    EXPECT_EQ(*sealed, sealWithNonce(c.nonce, ad, plain));
    EXPECT_EQ(sender.Nonce(), c.n + 1);
    auto opened = receiver.DecryptWithAd(ad, *sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(CipherStateTest, TheReservedLastNonceIsNeverUsed) {
  CipherState c(kKey);
  c.SetNonce(std::numeric_limits<std::uint64_t>::max());
  auto sealed = c.EncryptWithAd({}, base::toBytes("x"));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(base::Is(sealed.error(), kErrNoiseNonceExhausted));
  // 17 bytes are long enough to hold a tag, so the input's length gives no reason to refuse it;
  // the error has to be the exhausted counter, not failed authentication.
  auto opened = c.DecryptWithAd({}, base::Bytes(kCipherTagSize + 1, 0));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), kErrNoiseNonceExhausted));
}

TEST(CipherStateTest, CiphertextThatDoesNotOpenLeavesTheCounter) {
  CipherState sender(kKey);
  const base::Bytes ad = base::toBytes("hash");
  auto first = sender.EncryptWithAd(ad, base::toBytes("first"));
  // Sealed at counter 1, which makes it a genuine message that a receiver still at 0 cannot open.
  auto second = sender.EncryptWithAd(ad, base::toBytes("second"));
  ASSERT_TRUE(first && second);

  struct Case {
    const char* name;
    base::Bytes ad;
    base::Bytes ciphertext;
  };
  base::Bytes flippedBody = *first, flippedTag = *first;
  flippedBody[0] ^= 0x01;
  flippedTag.back() ^= 0x80;
  // Bodies, tags and associated data are each altered alone. The 15-byte input is one short of a
  // tag, and the last entry is intact but out of turn.
  const std::vector<Case> cases = {
      {"FlippedBody", ad, flippedBody},
      {"FlippedTag", ad, flippedTag},
      {"OtherAssociatedData", base::toBytes("other"), *first},
      {"ShorterThanATag", ad, base::Bytes(first->begin(), first->begin() + 15)},
      {"Empty", ad, {}},
      {"LaterMessage", ad, *second},
  };
  // One receiver goes through all the cases, so a counter moved by any of them would also spoil
  // the two genuine messages opened at the end.
  CipherState receiver(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = receiver.DecryptWithAd(c.ad, c.ciphertext);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(base::Is(opened.error(), kErrNoiseAuthFailed)) << opened.error().text();
    EXPECT_EQ(receiver.Nonce(), 0u);
  }
  // Still in step with the sender.
  EXPECT_EQ(receiver.DecryptWithAd(ad, *first), base::toBytes("first"));
  // Opens only at counter 1, so this also shows that the first success advanced the counter by
  // exactly one.
  EXPECT_EQ(receiver.DecryptWithAd(ad, *second), base::toBytes("second"));
}

TEST(CipherStateTest, WithoutAKeyDataPassesInClear) {
  CipherState none;
  const base::Bytes data = base::toBytes("hello");
  // The result equals the input, so no tag is appended and the associated data has no influence.
  EXPECT_EQ(none.EncryptWithAd(base::toBytes("ad"), data), data);
  EXPECT_EQ(none.DecryptWithAd(base::toBytes("ad"), data), data);
}

}  // namespace
}  // namespace velkor::sim::wa
