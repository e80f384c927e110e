// The server's reading of the login payload a client sends in its handshake finish message:
// decoded field by field and compared with what this client must send, a login (a linked
// device says who it is) or a registration (a fresh device opens pairing with its keys). Every
// decoded field is kept by its dotted name so that a test can read what arrived, next to the
// list of differences.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sim/wa/x25519.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa {

// The client version the service expects, and the device properties' platform name.
struct PayloadExpectations {
  std::uint32_t versionPrimary = 2;
  std::uint32_t versionSecondary = 3000;
  std::uint32_t versionTertiary = 1054751086;
  std::string deviceOS = "corvane";
};

enum class PayloadKind {
  kUndecodable,   // not a ClientPayload at all
  kLogin,         // no pairing data: a linked device logging in
  kRegistration,  // pairing data: a fresh device asking to pair
};

// The keys a registration carries, once their sizes are right.
struct RegistrationKeys {
  std::uint32_t registrationId = 0;
  CurveKey identity{};
  std::uint32_t signedPreKeyId = 0;
  CurveKey signedPreKey{};
  XEdDSASignature signedPreKeySignature{};
};

struct PayloadReport {
  PayloadKind kind = PayloadKind::kUndecodable;
  // Every field present, by its dotted name ("userAgent.appVersion.primary",
  // "devicePairingData.eIdent", "deviceProps.historySyncConfig.storageQuotaMb"); numbers and
  // booleans in decimal ("1", "0"), texts as they are, byte strings in lower-case hex.
  std::map<std::string, std::string> fields;
  // One line per difference from what the client must send, e.g.
  // `userAgent.mcc: got "001", want "000"` or `lc: absent, want 1`. Empty: the payload is right.
  std::vector<std::string> mismatches;
  // For a login: who logs in.
  std::optional<std::uint64_t> username;
  std::optional<std::uint32_t> device;
  // For a registration whose key fields all have their sizes.
  std::optional<RegistrationKeys> registration;
};

// Decodes and checks `payload`. Never fails: an undecodable payload is a report of its own kind
// with one mismatch saying so.
PayloadReport CheckClientPayload(std::span<const std::uint8_t> payload,
                                 const PayloadExpectations& expected = {});

// MD5 of the version text "primary.secondary.tertiary": the build hash a registration carries.
std::array<std::uint8_t, 16> VersionHash(const PayloadExpectations& expected);

}  // namespace velkor::sim::wa
