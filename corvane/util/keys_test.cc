#include "corvane/util/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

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

}  // namespace
}  // namespace corvane
