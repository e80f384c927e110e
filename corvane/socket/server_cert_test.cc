#include "corvane/socket/server_cert.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "corvane/proto/handshake.pb.h"
#include "corvane/util/keys.h"
#include "corvane/signal/xeddsa.h"

namespace corvane::socket {
namespace {

using Certificate = proto::CertChain::NoiseCertificate;
using Details = Certificate::Details;

// The issuer case below spells this out as "8 (expected 7)", so a new value here needs a new text
// there.
constexpr std::uint32_t kRootSerial = 7;
// The expected texts print this instant as 15:06:40Z and its neighbours one second away as
// 15:06:39Z and 15:06:41Z; they have to change together with it.
constexpr std::int64_t kNow = 1'750'000'000;  // 2025-06-15

// A valid chain (root -> intermediate -> leaf for the server static key) whose parts a case
// may change before it is signed and encoded.
struct Chain {
  keys::KeyPair root, intermediateKey, server;
  Details intermediate, leaf;
  // Applied to the encoded certificates after signing.
  std::function<void(proto::CertChain&)> afterSigning;

  Chain() {
    root = *keys::NewKeyPair();
    intermediateKey = *keys::NewKeyPair();
    server = *keys::NewKeyPair();
    intermediate.set_serial(100);
    intermediate.set_issuerserial(kRootSerial);
    intermediate.set_key(base::toText(intermediateKey.Pub));
    intermediate.set_notbefore(kNow - 86400);
    intermediate.set_notafter(kNow + 86400);
    leaf.set_serial(200);
    leaf.set_issuerserial(100);
    leaf.set_key(base::toText(server.Pub));
    leaf.set_notbefore(kNow - 3600);
    leaf.set_notafter(kNow + 3600);
  }

  // Hands out root.Pub, while encode() signs with root.Priv. Replacing only the private half
  // therefore imitates a chain signed by a foreign root.
  ServiceConfig config() const {
    ServiceConfig c;
    c.NoiseRootKey = root.Pub;
    c.NoiseRootSerial = kRootSerial;
    return c;
  }

  std::string encode() const {
    proto::CertChain chain;
    auto sign = [](Certificate* cert, const Details& d, const keys::Key& by) {
      cert->set_details(d.SerializeAsString());
      auto sig = xeddsa::Sign(by, base::asBytes(cert->details()));
      EXPECT_TRUE(sig);
      cert->set_signature(base::toText(*sig));
    };
    sign(chain.mutable_intermediate(), intermediate, root.Priv);
    sign(chain.mutable_leaf(), leaf, intermediateKey.Priv);
    if (afterSigning) afterSigning(chain);
    return chain.SerializeAsString();
  }

  base::Status verify(base::Time now = base::Time::FromUnix(kNow)) const {
    auto encoded = encode();
    return verifyServerCert(base::asBytes(encoded), server.Pub, config(), now);
  }
};

TEST(ServerCert, ValidChainPasses) {
  Chain chain;
  auto r = chain.verify();
  EXPECT_TRUE(r) << r.error().text();
}

TEST(ServerCert, EachFaultIsNamed) {
  auto other = *keys::NewKeyPair();
  struct Case {
    const char* name;
    std::function<void(Chain&)> change;
    std::string want;  // exact error text
  };
  const Case cases[] = {
      {"missing leaf signature",
       [](Chain& c) { c.afterSigning = [](proto::CertChain& ch) { ch.mutable_leaf()->clear_signature(); }; },
       "missing parts of noise certificate"},
      {"missing intermediate",
       [](Chain& c) { c.afterSigning = [](proto::CertChain& ch) { ch.clear_intermediate(); }; },
       "missing parts of noise certificate"},
      {"short intermediate signature",
       [](Chain& c) {
         c.afterSigning = [](proto::CertChain& ch) {
           ch.mutable_intermediate()->mutable_signature()->pop_back();
         };
       },
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"long leaf signature",
       [](Chain& c) {
         c.afterSigning = [](proto::CertChain& ch) {
           ch.mutable_leaf()->mutable_signature()->push_back('x');
         };
       },
       "unexpected length of leaf cert signature 65 (expected 64)"},
      {"intermediate signed by another root",
       [&](Chain& c) { c.root.Priv = other.Priv; },
       "failed to verify intermediate cert signature"},
      {"intermediate details altered after signing",
       [](Chain& c) {
         c.afterSigning = [](proto::CertChain& ch) {
           ch.mutable_intermediate()->mutable_details()->back() ^= 1;
         };
       },
       "failed to verify intermediate cert signature"},
      {"wrong issuer of intermediate",
       [](Chain& c) { c.intermediate.set_issuerserial(kRootSerial + 1); },
       "unexpected intermediate issuer serial 8 (expected 7)"},
      {"short intermediate key",
       [](Chain& c) { c.intermediate.set_key(std::string(31, 'k')); },
       "unexpected length of intermediate cert key 31 (expected 32)"},
      {"leaf signed by another key",
       [&](Chain& c) { c.intermediateKey.Priv = other.Priv; },
       "failed to verify leaf cert signature"},
      {"intermediate expired",
       [](Chain& c) { c.intermediate.set_notafter(kNow - 1); },
       "intermediate cert certificate expired (current time 2025-06-15T15:06:40Z is after "
       "2025-06-15T15:06:39Z)"},
      {"intermediate without validity period",
       [](Chain& c) {
         c.intermediate.clear_notbefore();
         c.intermediate.clear_notafter();
       },
       "intermediate cert certificate expired (current time 2025-06-15T15:06:40Z is after "
       "1970-01-01T00:00:00Z)"},
      {"wrong issuer of leaf", [](Chain& c) { c.leaf.set_issuerserial(101); },
       "unexpected leaf issuer serial 101 (expected 100)"},
      {"leaf for another key", [&](Chain& c) { c.leaf.set_key(base::toText(other.Pub)); },
       "cert key doesn't match decrypted static"},
      {"leaf not yet valid",
       [](Chain& c) { c.leaf.set_notbefore(kNow + 1); },
       "leaf cert cert certificate not valid yet (current time 2025-06-15T15:06:40Z is before "
       "2025-06-15T15:06:41Z)"},
  };
  for (const auto& c : cases) {
    Chain chain;
    c.change(chain);
    auto r = chain.verify();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(ServerCert, UndecodableInputIsNamed) {
  Chain chain;
  const std::uint8_t garbage[] = {0x0a, 0x05, 0x01};  // field 1, length 5, only 1 byte
  auto r = verifyServerCert(garbage, chain.server.Pub, chain.config(), base::Time::FromUnix(kNow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("failed to unmarshal noise certificate: ", 0), 0u)
      << r.error().text();

  // Signed details that are not a Details record.
  chain.afterSigning = [&](proto::CertChain& ch) {
    ch.mutable_intermediate()->set_details(std::string("\x0a\x05\x01", 3));
    auto sig = xeddsa::Sign(chain.root.Priv, base::asBytes(ch.intermediate().details()));
    ch.mutable_intermediate()->set_signature(base::toText(*sig));
  };
  r = chain.verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("failed to unmarshal noise certificate details: ", 0), 0u)
      << r.error().text();
}

TEST(ServerCert, UnsetRootKeyRefusesEveryChain) {
  Chain chain;
  auto encoded = chain.encode();
  ServiceConfig unset;
  auto r =
      verifyServerCert(base::asBytes(encoded), chain.server.Pub, unset, base::Time::FromUnix(kNow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no root certificate key configured");
}

}  // namespace
}  // namespace corvane::socket
