// XEdDSA signatures through the protocol library: a signature verifies only for its own key and
// message, and malformed sizes are simply invalid.
#include "corvane/signal/xeddsa.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "corvane/util/keys.h"

namespace corvane {
namespace {

TEST(XEdDSA, SignVerifyAndRejectTampering) {
  auto kp = keys::NewKeyPair();
  auto other = keys::NewKeyPair();
  ASSERT_TRUE(kp && other);
  const base::Bytes msg = base::toBytes("signed prekey or certificate details");
  auto sig = xeddsa::Sign(kp->Priv, msg);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(xeddsa::Verify(kp->Pub, msg, *sig));

  // The inputs are byte vectors rather than fixed-size arrays, so that a case can hold a key or
  // signature of the wrong length.
  struct Case {
    const char* name;
    base::Bytes pub, msg, sig;
  };
  base::Bytes sigBytes(sig->begin(), sig->end());
  base::Bytes flippedSig = sigBytes, flippedMsg = msg;
  // XOR with a one-bit mask changes just that bit: 0x04 flips bit 2 of byte 10, and the length
  // stays valid, so the library itself has to reject it.
  flippedSig[10] ^= 0x04;
  flippedMsg[0] ^= 0x01;
  // Each case changes one input of the triple accepted above; the last two drop one byte and are
  // stopped by Verify's size check.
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
