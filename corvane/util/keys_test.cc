#include "corvane/util/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "corvane/util/xeddsa.h"

namespace corvane {
namespace {

TEST(Keys, NewKeyPairIsClampedFreshAndConsistent) {
  auto a = keys::NewKeyPair();
  auto b = keys::NewKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Priv, b->Priv);
  EXPECT_EQ(a->Priv[0] & 7, 0);
  EXPECT_EQ(a->Priv[31] & 0xc0, 0x40);
  auto again = keys::NewKeyPairFromPrivateKey(a->Priv);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Pub, a->Pub);
  // Both sides agree on the shared secret.
  EXPECT_EQ(*keys::X25519(a->Priv, b->Pub), *keys::X25519(b->Priv, a->Pub));
}

TEST(Keys, RejectsWrongSizesAndLowOrderPeers) {
  keys::Key priv{};
  priv[0] = 1;
  EXPECT_FALSE(keys::NewKeyPairFromPrivateKey(base::Bytes(31, 1)));
  EXPECT_FALSE(keys::X25519(base::Bytes(33, 1), priv));
  EXPECT_FALSE(keys::X25519(priv, base::Bytes(31, 1)));
  // u = 0 and u = 1 are low-order points: every private key gives the all-zero secret.
  keys::Key zero{}, one{};
  one[0] = 1;
  auto kp = keys::NewKeyPair();
  ASSERT_TRUE(kp);
  EXPECT_FALSE(keys::X25519(kp->Priv, zero));
  EXPECT_FALSE(keys::X25519(kp->Priv, one));
}

TEST(XEdDSA, SignVerifyAndRejectTampering) {
  auto kp = keys::NewKeyPair();
  auto other = keys::NewKeyPair();
  ASSERT_TRUE(kp && other);
  const base::Bytes msg = base::toBytes("signed prekey or certificate details");
  auto sig = xeddsa::Sign(kp->Priv, msg);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(xeddsa::Verify(kp->Pub, msg, *sig));

  struct Case {
    const char* name;
    base::Bytes pub, msg, sig;
  };
  base::Bytes sigBytes(sig->begin(), sig->end());
  base::Bytes flippedSig = sigBytes, flippedMsg = msg;
  flippedSig[10] ^= 0x04;
  flippedMsg[0] ^= 0x01;
  const Case cases[] = {
      {"other key", base::Bytes(other->Pub.begin(), other->Pub.end()), msg, sigBytes},
      {"flipped signature bit", base::Bytes(kp->Pub.begin(), kp->Pub.end()), msg, flippedSig},
      {"flipped message bit", base::Bytes(kp->Pub.begin(), kp->Pub.end()), flippedMsg, sigBytes},
      {"short signature", base::Bytes(kp->Pub.begin(), kp->Pub.end()), msg,
       base::Bytes(sigBytes.begin(), sigBytes.end() - 1)},
      {"short key", base::Bytes(kp->Pub.begin(), kp->Pub.end() - 1), msg, sigBytes},
  };
  for (const auto& c : cases) EXPECT_FALSE(xeddsa::Verify(c.pub, c.msg, c.sig)) << c.name;
}

}  // namespace
}  // namespace corvane
