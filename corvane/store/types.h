// Records that pass through the device's stores: key pairs and prekeys, app-state data,
// contacts, LID mappings, message secrets, privacy tokens and buffered events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "corvane/types/jid.h"
#include "corvane/util/keys.h"
#include "corvane/util/xeddsa.h"

namespace corvane {

// A Curve25519 key pair. Only the private half is ever stored; the public half is derived again
// when the pair is read back.
using KeyPair = keys::KeyPair;

// A prekey: a key pair with its identifier. Only the signed prekey carries a signature (made by
// the identity key over the public key with its type byte).
struct PreKey {
  KeyPair Keys;
  std::uint32_t KeyID = 0;
  std::optional<xeddsa::Signature> Signature;
};

// The signed device identity received at pairing; the four byte fields of the service's
// ADVSignedDeviceIdentity record.
struct ADVSignedDeviceIdentity {
  base::Bytes Details;
  base::Bytes AccountSignatureKey;
  base::Bytes AccountSignature;
  base::Bytes DeviceSignature;
  friend bool operator==(const ADVSignedDeviceIdentity&, const ADVSignedDeviceIdentity&) = default;
};

using UUID = std::array<std::uint8_t, 16>;

struct AppStateSyncKey {
  base::Bytes Data;
  base::Bytes Fingerprint;
  std::int64_t Timestamp = 0;
};

struct AppStateMutationMAC {
  base::Bytes IndexMAC;
  base::Bytes ValueMAC;
};

struct ContactEntry {
  JID jid;
  std::string FirstName;
  std::string FullName;
};

struct RedactedPhoneEntry {
  JID jid;
  std::string RedactedPhone;
};

struct LIDMapping {
  JID LID;
  JID PN;
};

struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  base::Bytes Secret;
};

struct PrivacyToken {
  JID User;
  base::Bytes Token;
  base::Time Timestamp;
  base::Time SenderTimestamp;  // zero when the sender gave none
};

struct BufferedEvent {
  base::Bytes Plaintext;  // empty once cleared
  base::Time InsertTime;
  base::Time ServerTime;
};

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

// The app-state version of one collection: its version number and its 128-byte LTHash.
struct AppStateVersion {
  std::uint64_t Version = 0;
  std::array<std::uint8_t, 128> Hash{};
};

// A message secret with the sender address it was stored under.
struct MessageSecret {
  base::Bytes Secret;
  JID Sender;
};

struct OutgoingEvent {
  std::string Format;
  base::Bytes Plaintext;
};

// The answer of PutPushName / PutBusinessName.
struct NameChange {
  bool Changed = false;
  std::string Previous;
};

}  // namespace corvane
