// The service's and the owner's phone's side of linking a device by QR code, as pure logic over
// stanzas: the references the service hands a registering device, the code the phone reads, the
// signed device identity the phone sends once it scanned, and the check of the device's
// countersignature. WaService runs them over a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/accounts.h"
#include "sim/wa/stanza.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa {

// How many references a pairing connection gets unless a test says otherwise.
inline constexpr int kDefaultPairingRefs = 6;
// The stand-in's own short-link host (the real service's is not built into the stand-in).
inline constexpr std::string_view kSimShortLinkHost = "link.velkor-sim.test";

extern const base::Error kErrQRMalformed;    // "sim: not a linking code"
extern const base::Error kErrQRUnknownRef;   // "sim: the code's reference is unknown or used up"
extern const base::Error kErrQRKeyMismatch;  // "sim: the code's keys are not its connection's"

// A linking code as the phone reads it.
struct QRCode {
  std::string ref;
  CurveKey noiseKey{};
  CurveKey identityKey{};
  base::Bytes advSecret;
  std::string clientType;
};

// "https://<host>/settings/linked_devices#" then ref, noise key, identity key, ADV secret (all
// three standard Base64 with padding) and the client type, joined by ",". kErrQRMalformed
// (wrapped with what is wrong) for another host or path, a field count other than five, an
// empty reference or client type, keys that are not 32 bytes and a secret that is empty.
base::Result<QRCode> ParseQRText(std::string_view text, std::string_view shortLinkHost);

// `count` fresh references: printable text without commas, 32 random bytes in Base64.
base::Result<std::vector<std::string>> NewPairingRefs(int count);

// <iq from=server id type="set"><pair-device><ref>bytes</ref>...</pair-device></iq>
Stanza PairDeviceStanza(const std::string& id, const std::vector<std::string>& refs);

// The phone's pairing properties, passed to the device unchanged.
struct PairingProps {
  std::optional<bool> chatDbLidMigrated = true;
  std::optional<bool> syncdPureLidSession = true;
  std::optional<bool> syncdSnapshotRecoveryEnabled;
  std::optional<bool> hsThumbnailSyncEnabled;
  std::optional<base::Bytes> subscriptionSyncPayload;
};

// What the phone does wrong when it answers a scan.
enum class ScanFault {
  kNone,
  kWrongHMAC,                // the HMAC is keyed with another secret than the code's
  kBadAccountSignature,      // one bit of the account signature flipped
  kWithoutMultidevice,       // the phone cannot link devices: <ib><downgrade_webclient/></ib>
};

struct PairSuccessInput {
  std::string id;
  std::int64_t unixTime = 0;
  LinkedDevice device;  // its signed identity as the account made it
  base::Bytes advSecret;
  std::string businessName;  // empty: no <biz>
  std::string platform;
  PairingProps props;
  ScanFault fault = ScanFault::kNone;
};

// <iq from=server id t type="set"><pair-success>: <device-identity> (the signed identity in its
// HMAC container, 06 05 in front of the HMAC input for a hosted account), <biz name>, <device
// jid lid>, <platform name>, <client-props>. Fails only when the random source does.
base::Result<Stanza> PairSuccessStanza(const PairSuccessInput& input);

// The device's confirmation: what it signed, once checked.
struct DeviceSign {
  base::Bytes deviceSignature;
};

// Checks the device's answer to pair-success `id`: an iq "result" with that id holding
// <pair-device-sign><device-identity key-index=...> whose content is the signed identity
// without the account signature key, the same details and account signature that were sent,
// and a device signature over 06 01 | details | `identity` | account key that verifies under
// `identity`. The error says what was wrong.
base::Result<DeviceSign> CheckPairDeviceSign(const Stanza& answer, const std::string& id,
                                             const LinkedDevice& device, const CurveKey& identity);

}  // namespace velkor::sim::wa
