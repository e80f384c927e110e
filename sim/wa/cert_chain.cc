#include "sim/wa/cert_chain.h"

#include <string>

#include "base/bytes.h"
#include "corvane/proto/handshake.pb.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa {

namespace {

using Certificate = corvane::proto::CertChain::NoiseCertificate;
using Details = Certificate::Details;

constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;

base::Status sign(Certificate& cert, const Details& details, const CurveKey& by) {
  cert.set_details(details.SerializeAsString());
  auto signature = SignXEdDSA(by, base::asBytes(cert.details()));
  if (!signature) return base::Fail(signature.error());
  cert.set_signature(base::toText(*signature));
  return {};
}

}  // namespace

base::Result<CertKeys> NewCertKeys() {
  CertKeys k;
  for (CurveKeyPair* pair :
       {&k.root, &k.otherRoot, &k.intermediate, &k.serverStatic, &k.otherStatic}) {
    auto fresh = NewCurveKeyPair();
    if (!fresh) return base::Fail(fresh.error());
    *pair = *fresh;
  }
  // Two key bytes make the serial, plus 1 so it is never 0: bytes 0x12 and 0x34 give 4661, then
  // 5661 for the intermediate and 6661 for the leaf.
  k.rootSerial = (std::uint32_t{k.root.pub[0]} << 8 | k.root.pub[1]) + 1;
  k.intermediateSerial = k.rootSerial + 1000;
  k.leafSerial = k.intermediateSerial + 1000;
  return k;
}

base::Result<base::Bytes> MakeCertChain(const CertKeys& keys, HandshakeFault fault,
                                        std::uint64_t nowUnix) {
  Details intermediate;
  intermediate.set_serial(keys.intermediateSerial);
  intermediate.set_issuerserial(fault == HandshakeFault::kWrongIssuerSerial ? keys.rootSerial + 1
                                                                            : keys.rootSerial);
  intermediate.set_key(base::toText(keys.intermediate.pub));
  intermediate.set_notbefore(fault == HandshakeFault::kFutureIntermediate ? nowUnix + kHour
                                                                          : nowUnix - kHour);
  intermediate.set_notafter(nowUnix + 30 * kDay);

  Details leaf;
  leaf.set_serial(keys.leafSerial);
  leaf.set_issuerserial(keys.intermediateSerial);
  leaf.set_key(base::toText(fault == HandshakeFault::kLeafKeyMismatch ? keys.otherStatic.pub
                                                                      : keys.serverStatic.pub));
  leaf.set_notbefore(nowUnix - 2 * kHour);
  leaf.set_notafter(fault == HandshakeFault::kExpiredLeaf ? nowUnix - kHour : nowUnix + kDay);

  corvane::proto::CertChain chain;
  const CurveKey& rootSigner =
      fault == HandshakeFault::kWrongRoot ? keys.otherRoot.priv : keys.root.priv;
  if (auto s = sign(*chain.mutable_intermediate(), intermediate, rootSigner); !s) {
    return base::Fail(s.error());
  }
  if (auto s = sign(*chain.mutable_leaf(), leaf, keys.intermediate.priv); !s) {
    return base::Fail(s.error());
  }
  if (fault == HandshakeFault::kBadIntermediateSig) {
    (*chain.mutable_intermediate()->mutable_signature())[5] ^= 0x40;
  }
  if (fault == HandshakeFault::kShortLeafSig) chain.mutable_leaf()->mutable_signature()->pop_back();
  return base::toBytes(chain.SerializeAsString());
}

}  // namespace velkor::sim::wa
