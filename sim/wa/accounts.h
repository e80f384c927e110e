// The accounts the stand-in knows and the state it keeps for each of their devices: the
// registration id, identity key, signed prekey and one-time prekeys a device uploaded (or a test
// provisioned), handed out as prekey bundles to whoever asks, one one-time prekey per fetch. A
// test provisions a linked device here instead of pairing it by QR code. Safe for use from any
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "sim/wa/stanza.h"
#include "sim/wa/x25519.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa {

struct OneTimePreKey {
  std::uint32_t id = 0;  // 24 bits travel
  CurveKey pub{};
  friend bool operator==(const OneTimePreKey&, const OneTimePreKey&) = default;
};

struct SignedPreKey {
  std::uint32_t id = 0;
  CurveKey pub{};
  XEdDSASignature signature{};
  friend bool operator==(const SignedPreKey&, const SignedPreKey&) = default;
};

// What the server holds for one device; each part is absent until uploaded or provisioned.
struct DeviceKeys {
  std::optional<std::uint32_t> registrationId;
  std::optional<CurveKey> identity;
  std::optional<SignedPreKey> signedPreKey;
  std::deque<OneTimePreKey> oneTimePreKeys;  // a fetch takes the front one
};

// One prekey bundle as a fetch hands it out.
struct PreKeyBundle {
  std::uint32_t registrationId = 0;
  CurveKey identity{};
  SignedPreKey signedPreKey;
  std::optional<OneTimePreKey> oneTimePreKey;
};

// What a test asks for. Empty texts and absent numbers are made up by the stand-in.
struct ProvisionRequest {
  std::string phone;                   // the account's phone number user (digits only)
  std::optional<std::uint16_t> device; // the companion's device number (not 0: the phone)
  std::string lid;                     // the account's LID user (digits only)
  // The device's identity key. With the private half the stand-in also makes the device's own
  // signature, as the client does when it pairs; without any, no account signature is made and
  // the first prekey upload sets the identity.
  std::optional<CurveKey> identityPub;
  std::optional<CurveKey> identityPriv;
  // Keys to hold for the device from the start (e.g. a contact's, to be fetched).
  std::optional<std::uint32_t> registrationId;
  std::optional<SignedPreKey> signedPreKey;
  std::vector<OneTimePreKey> oneTimePreKeys;
};

// What the owner's phone links a scanned device as. Empty texts are made up by the stand-in,
// as for ProvisionRequest.
struct LinkRequest {
  std::string phone;
  std::string lid;
  std::optional<std::uint16_t> device;
  // A hosted business account: the device identity says so and its account signature (and the
  // HMAC over it) take the hosted prefix 06 05. Fixed when the account is made.
  bool hosted = false;
  CurveKey identity{};  // the device's identity key, from its registration
};

// Everything a client's device record needs to count as linked, as plain values.
struct LinkedDevice {
  std::string phone;        // user part of the own address
  std::uint16_t device = 0; // device number of the own address
  std::string lidUser;      // user part of the LID address
  std::string jid;          // own address: "<phone>:<device>@s.whatsapp.net"
  std::string lid;          // LID address with the device: "<lid>:<device>@lid"
  bool hosted = false;
  // The account's signed device identity. `accountSignatureKey` is the phone's identity key;
  // `details` the encoded device identity (rawID, timestamp, keyIndex, account and device type);
  // `accountSignature` its signature over 06 00 (06 05 for a hosted account) | details | device
  // identity key (empty without an identity);
  // `deviceSignature` the device's countersignature over 06 01 | details | identity |
  // accountSignatureKey (empty without the identity's private half); `signedDeviceIdentity` the
  // four encoded as the signed device identity record (field 1 to 4, empty ones left out).
  base::Bytes accountSignatureKey;
  base::Bytes details;
  base::Bytes accountSignature;
  base::Bytes deviceSignature;
  base::Bytes signedDeviceIdentity;
  std::uint32_t keyIndex = 0;
};

// A device of one of the stand-in's own Signal peers: a contact's device, or the owner's phone
// (device 0 of the account its companions belong to). Empty texts are made up.
struct PeerDeviceRequest {
  std::string phone;
  std::string lid;
  std::uint16_t device = 0;
  DeviceKeys keys;  // what the device publishes
};

// The account a peer device was placed in.
struct PeerAccount {
  std::string phone;
  std::string lid;
};

// An account as the service lists it to others.
struct AccountInfo {
  std::string phone;
  std::string lid;
  bool hosted = false;
  // Every device that exists (the phone, companions that can log in, peers' devices), in order;
  // pending links and removed devices are not listed.
  std::vector<std::uint16_t> devices;
};

extern const base::Error kErrUnknownDevice;  // "sim: no such device"
extern const base::Error kErrNoPreKeys;      // "sim: the device has no prekeys on the server"

class AccountBook {
 public:
  AccountBook();
  ~AccountBook();
  AccountBook(const AccountBook&) = delete;
  AccountBook& operator=(const AccountBook&) = delete;

  // Registers a companion device (making up its account when the phone is new). Fails on a
  // phone or LID that is not digits, device 0, a device number already in use, and a LID that
  // belongs to another account.
  base::Result<LinkedDevice> Provision(const ProvisionRequest& request) EXCLUDES(mu_);

  // A device the phone is linking: its number is reserved and its identity signed, but logins
  // are refused until FinishLink. Fails as Provision does, and on an existing account whose
  // hosted kind differs.
  base::Result<LinkedDevice> BeginLink(const LinkRequest& request) EXCLUDES(mu_);
  // The device confirmed the link: from now on it logs in like a provisioned device, with the
  // keys of its registration. kErrUnknownDevice when no link of that device is pending.
  base::Status FinishLink(const StanzaAddress& address, std::uint32_t registrationId,
                          const SignedPreKey& signedPreKey) EXCLUDES(mu_);
  // Forgets a pending link (the device refused it or went away); a linked device stays.
  void AbandonLink(const StanzaAddress& address) EXCLUDES(mu_);

  // Places a peer's device and its published keys: makes the account when the phone is new,
  // replaces the keys of a peer device that exists (a reinstall). Fails on texts that are not
  // digits, a LID that differs from the account's or belongs to another account, and a device
  // number taken by a companion.
  base::Result<PeerAccount> PutPeerDevice(const PeerDeviceRequest& request) EXCLUDES(mu_);
  // The identity key pair of the account's phone, which signs its companions; none for an
  // unknown phone.
  std::optional<CurveKeyPair> AccountIdentity(const std::string& phone) const EXCLUDES(mu_);
  // The LID user of the account; empty for an unknown phone.
  std::string LIDUser(const std::string& phone) const EXCLUDES(mu_);
  // The account of a phone-number or LID address (its device part is ignored); none for an
  // address on another server or an unknown user.
  std::optional<AccountInfo> FindAccount(const StanzaAddress& address) const EXCLUDES(mu_);
  // Every companion device that can log in (linked or provisioned, not removed; peers' devices
  // are not companions), by phone-number address with the device, in account order.
  std::vector<StanzaAddress> Companions() const EXCLUDES(mu_);

  // Whether a login as this device is accepted: provisioned and not removed.
  bool Knows(std::uint64_t phone, std::uint32_t device) const EXCLUDES(mu_);
  // The device's LID address text ("<lid>:<device>@lid"); empty for an unknown device.
  std::string LIDOf(std::uint64_t phone, std::uint32_t device) const EXCLUDES(mu_);

  // The device at `address` (a phone-number or LID address with its device number).
  // Removing makes later logins fail; returns false when there was no such device.
  bool Remove(const StanzaAddress& address) EXCLUDES(mu_);
  std::optional<DeviceKeys> Keys(const StanzaAddress& address) const EXCLUDES(mu_);

  // Stores an upload: registration id and signed prekey replace the old ones, the one-time
  // prekeys are added (replacing those with the same id). Fails with kErrUnknownDevice, and
  // when the identity differs from the one the device is known by.
  base::Status Upload(const StanzaAddress& address, std::uint32_t registrationId,
                      const CurveKey& identity, const SignedPreKey& signedPreKey,
                      const std::vector<OneTimePreKey>& oneTimePreKeys) EXCLUDES(mu_);
  // How many one-time prekeys the server still holds for the device (0 when unknown).
  int PreKeyCount(const StanzaAddress& address) const EXCLUDES(mu_);
  // A bundle of the device, taking its first one-time prekey. kErrUnknownDevice, or
  // kErrNoPreKeys when no registration id, identity and signed prekey were uploaded.
  base::Result<PreKeyBundle> FetchBundle(const StanzaAddress& address) EXCLUDES(mu_);

 private:
  struct Device {
    DeviceKeys keys;
    bool removed = false;
    bool pending = false;  // a link not yet confirmed: not found by find()
    bool peer = false;     // a stand-in peer's device (PutPeerDevice), not a companion
  };
  struct Account {
    std::string phone;
    std::string lid;
    CurveKeyPair accountKey;  // the phone's identity key, which signs its devices
    std::uint32_t rawId = 0;
    std::uint32_t nextKeyIndex = 1;
    bool hosted = false;
    std::map<std::uint16_t, Device> devices;
  };

  // The account of `phone` (made up when empty), made when new; the device number to use.
  base::Result<std::pair<Account*, std::uint16_t>> place(const std::string& phone,
                                                         const std::string& lid,
                                                         std::optional<std::uint16_t> device,
                                                         bool hosted) REQUIRES(mu_);
  Account* pendingAccount(const StanzaAddress& address) REQUIRES(mu_);
  const Account* account(const StanzaAddress& address) const REQUIRES(mu_);
  Device* find(const StanzaAddress& address) REQUIRES(mu_);
  const Device* find(const StanzaAddress& address) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, Account> accounts_ GUARDED_BY(mu_);  // by phone
  std::uint32_t madeUp_ GUARDED_BY(mu_) = 0;                  // numbers made up so far
};

// Parses an address text ("user[.agent][:device]@server", or a server alone).
base::Result<StanzaAddress> ParseAddress(std::string_view text);

}  // namespace velkor::sim::wa
