// Test helper: a fresh device linking itself by QR code, as this program's client must do it,
// over the stand-in's own test client: the registration, the acknowledgement of pair-device, the
// linking code, the checks of pair-success (HMAC with the ADV secret, the account signature),
// the countersigned confirmation or the pair error. Written from the same rules as the client,
// apart from it, so that the stand-in's side can be tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/stanza.h"
#include "sim/wa/testing/test_client.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa::testing {

// The keys a fresh device keeps.
struct PairingDevice {
  CurveKeyPair noise;
  CurveKeyPair identity;
  base::Bytes advSecret;  // 32 random bytes
  std::uint32_t registrationId = 0x01020304;
};
PairingDevice NewPairingDevice();

// A pairing connection after pair-device was received and acknowledged.
struct PairingConnection {
  std::unique_ptr<TestClient> client;
  Stanza pairDevice;
  std::vector<std::string> refs;
};
base::Result<PairingConnection> ConnectForPairing(std::uint16_t port, const PairingDevice& device,
                                                  std::chrono::nanoseconds timeout);

// The linking code of `ref`: "https://<host>/settings/linked_devices#ref,noise,identity,secret,type".
std::string QRText(const std::string& shortLinkHost, const std::string& ref,
                   const PairingDevice& device, const std::string& clientType = "9");

// pair-success as the device accepted it.
struct AcceptedPairing {
  std::string id;
  std::string t;
  std::string jid, lid, businessName, platform;
  base::Bytes clientProps;
  bool hostedContainer = false;  // the HMAC container's account type
  bool hostedDevice = false;     // the device identity's device type
  std::uint32_t keyIndex = 0;
  base::Bytes details;  // the encoded device identity
  base::Bytes accountSignatureKey;
  base::Bytes accountSignature;
};
// Why the device refuses it: the pair error it answers with.
struct PairRefusal {
  std::string id;
  int code = 0;
  std::string text;
};

// The device's checks of a pair-success stanza, in the client's order.
std::expected<AcceptedPairing, PairRefusal> CheckPairSuccess(const Stanza& iq,
                                                             const PairingDevice& device);
// The confirmation: the signed identity with the device's signature (one bit flipped with
// `corrupt`) and without the account signature key.
Stanza PairDeviceSign(const AcceptedPairing& accepted, const PairingDevice& device,
                      bool corrupt = false);
// <iq to=server type="error" id><error code text/></iq>
Stanza PairError(const PairRefusal& refusal);

}  // namespace velkor::sim::wa::testing
