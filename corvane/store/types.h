// Records that pass through the device's stores: the device identity, app-state data, contacts,
// LID mappings, message secrets, privacy tokens and buffered events. The key records the Signal
// binding shares with the stores (key pairs, prekeys) are in corvane/keys/records.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "corvane/keys/records.h"
#include "corvane/types/jid.h"

namespace corvane {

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
