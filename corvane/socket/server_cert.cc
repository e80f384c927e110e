#include "corvane/socket/server_cert.h"

#include <algorithm>
#include <limits>

#include <openssl/crypto.h>

#include "base/bytes.h"
#include "corvane/proto/handshake.pb.h"
#include "corvane/signal/xeddsa.h"

namespace corvane::socket {

namespace {

using proto::CertChain;
using Certificate = proto::CertChain::NoiseCertificate;
using Details = proto::CertChain::NoiseCertificate::Details;

const base::Error kErrBadProto = base::Error::Sentinel("invalid protobuf data");

// Used for error texts only. The limit is 2147483647 * 100 = 214748364700 seconds: that value is
// still written as a date, 214748364701 as plain digits. Widening before the multiplication keeps
// the product from overflowing an int.
std::string timeText(std::uint64_t unixSeconds) {
  // Far-future values (beyond what a Time holds) are shown as the number itself.
  if (unixSeconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 100) {
    return std::to_string(unixSeconds);
  }
  return base::Time::FromUnix(static_cast<std::int64_t>(unixSeconds)).utc().rfc3339();
}

// Both bounds are inclusive: with notBefore 100 and notAfter 200, the times 100 and 200 pass,
// while 99 and 201 fail.
base::Status checkValidity(const Details& d, base::Time now) {
  const std::int64_t nowUnix = now.unix();
  // Absent bounds read as 0; a time before 1970 is before every notBefore but 0.
  const auto notBefore = d.notbefore();
  const auto notAfter = d.notafter();
  // The sign is tested before the cast, since -1 would become 2^64-1 and be reported as expired
  // instead of not yet valid.
  if (nowUnix < 0 || static_cast<std::uint64_t>(nowUnix) < notBefore) {
    return base::Failf("certificate not valid yet (current time {} is before {})",
                       now.utc().rfc3339(), timeText(notBefore));
  }
  // Negative times have already returned, so the cast keeps the value. An absent notAfter counts
  // as 0, which makes any time after the epoch second expired.
  if (static_cast<std::uint64_t>(nowUnix) > notAfter) {
    return base::Failf("certificate expired (current time {} is after {})", now.utc().rfc3339(),
                       timeText(notAfter));
  }
  return {};
}

base::Result<Details> decodeDetails(const std::string& raw) {
  Details d;
  if (!d.ParseFromString(raw)) {
    return base::Fail(base::Wrapf(kErrBadProto, "failed to unmarshal noise certificate details: {}",
                                  kErrBadProto));
  }
  return d;
}

}  // namespace

base::Status verifyServerCert(std::span<const std::uint8_t> certificate,
                              std::span<const std::uint8_t> serverStatic,
                              const ServiceConfig& config, base::Time now) {
  // An all-zero root is the unset default; as a curve point it is of low order and would let
  // forged signatures pass, so it is refused before anything is verified with it.
  if (std::all_of(config.NoiseRootKey.begin(), config.NoiseRootKey.end(),
                  [](std::uint8_t b) { return b == 0; })) {
    return base::Failf("no root certificate key configured");
  }

  CertChain chain;
  if (!chain.ParseFromArray(certificate.data(), static_cast<int>(certificate.size()))) {
    return base::Fail(
        base::Wrapf(kErrBadProto, "failed to unmarshal noise certificate: {}", kErrBadProto));
  }
  const Certificate& intermediate = chain.intermediate();
  const Certificate& leaf = chain.leaf();
  if (!chain.has_intermediate() || !chain.has_leaf() || !intermediate.has_details() ||
      !intermediate.has_signature() || !leaf.has_details() || !leaf.has_signature()) {
    return base::Failf("missing parts of noise certificate");
  }
  if (intermediate.signature().size() != xeddsa::kSignatureSize) {
    return base::Failf("unexpected length of intermediate cert signature {} (expected {})",
                       intermediate.signature().size(), xeddsa::kSignatureSize);
  }
  if (leaf.signature().size() != xeddsa::kSignatureSize) {
    return base::Failf("unexpected length of leaf cert signature {} (expected {})",
                       leaf.signature().size(), xeddsa::kSignatureSize);
  }
  if (!xeddsa::Verify(config.NoiseRootKey, base::asBytes(intermediate.details()),
                      base::asBytes(intermediate.signature()))) {
    return base::Failf("failed to verify intermediate cert signature");
  }
  auto intermediateDetails = decodeDetails(intermediate.details());
  if (!intermediateDetails) return base::Fail(intermediateDetails.error());
  if (intermediateDetails->issuerserial() != config.NoiseRootSerial) {
    return base::Failf("unexpected intermediate issuer serial {} (expected {})",
                       intermediateDetails->issuerserial(), config.NoiseRootSerial);
  }
  if (intermediateDetails->key().size() != keys::kKeySize) {
    return base::Failf("unexpected length of intermediate cert key {} (expected {})",
                       intermediateDetails->key().size(), keys::kKeySize);
  }
  if (!xeddsa::Verify(base::asBytes(intermediateDetails->key()), base::asBytes(leaf.details()),
                      base::asBytes(leaf.signature()))) {
    return base::Failf("failed to verify leaf cert signature");
  }
  if (auto valid = checkValidity(*intermediateDetails, now); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "intermediate cert {}", valid.error()));
  }
  auto leafDetails = decodeDetails(leaf.details());
  if (!leafDetails) return base::Fail(leafDetails.error());
  if (leafDetails->issuerserial() != intermediateDetails->serial()) {
    return base::Failf("unexpected leaf issuer serial {} (expected {})",
                       leafDetails->issuerserial(), intermediateDetails->serial());
  }
  const std::string& leafKey = leafDetails->key();
  if (leafKey.size() != serverStatic.size() ||
      CRYPTO_memcmp(leafKey.data(), serverStatic.data(), serverStatic.size()) != 0) {
    return base::Failf("cert key doesn't match decrypted static");
  }
  if (auto valid = checkValidity(*leafDetails, now); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "leaf cert cert {}", valid.error()));
  }
  return {};
}

}  // namespace corvane::socket
