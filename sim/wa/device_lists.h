// The service's side of device lists: the participant-list hash both ends compute over a list of
// device addresses, and the notifications that tell a client an account's devices, keys or
// privacy tokens changed. Pure building; the service sends them (wa_service.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

// "2:" and the unpadded standard base64 of the first 6 bytes of the SHA-256 of the devices'
// texts user "." agent ":" device "@" server (agent and device always written), sorted and
// concatenated. The order of `devices` does not matter; the empty list gives "2:47DEQpj8".
std::string ParticipantHash(std::span<const StanzaAddress> devices);

// A hash that differs from ParticipantHash(devices), for notifications that lie on purpose.
std::string WrongParticipantHash(std::span<const StanzaAddress> devices);

// The device addresses of an account: `user` on `server` with each number.
std::vector<StanzaAddress> DeviceAddresses(const std::string& user, std::string_view server,
                                           std::span<const std::uint16_t> devices);

// One change of a contact's device list.
enum class DeviceChange { kAdd, kRemove, kUpdate };

// <notification from=account [lid=account's LID] type="devices" id t>
//   <add|remove|update device_hash=... [device_lid_hash=...]>
//     <device jid=device [lid=device's LID]/>
//   </...>
// </notification>
struct DeviceListNotice {
  std::string id;
  std::int64_t t = 0;
  StanzaAddress account;             // without device
  std::optional<StanzaAddress> lid;  // the same account's LID, without device
  DeviceChange change = DeviceChange::kAdd;
  StanzaAddress device;              // the device added, removed or updated
  std::optional<StanzaAddress> deviceLID;
  std::string deviceHash;            // over the account's list after the change
  std::string deviceLIDHash;         // empty: left out
};
Stanza DeviceListNotification(const DeviceListNotice& n);

// <notification from=own account type="account_sync" id t>
//   <devices dhash=...><device jid=.../>...</devices>
// </notification>
Stanza OwnDevicesNotification(const std::string& id, std::int64_t t, const StanzaAddress& account,
                              std::span<const StanzaAddress> devices, const std::string& dhash);

// <notification from=account type="encrypt" id t><identity/></notification>: the account
// re-installed or changed its keys.
Stanza IdentityChangeNotification(const std::string& id, std::int64_t t,
                                  const StanzaAddress& account);

// <notification from=contact [sender_lid=contact's LID] type="privacy_token" id t>
//   <tokens><token jid=receiver t=... type="trusted_contact">bytes</token></tokens>
// </notification>
struct PrivacyTokenNotice {
  std::string id;
  std::int64_t t = 0;
  StanzaAddress from;                      // the contact, without device
  std::optional<StanzaAddress> senderLID;  // the contact's LID, without device
  StanzaAddress receiver;                  // the account the token is issued to
  base::Bytes token;
  std::int64_t tokenTime = 0;
};
Stanza PrivacyTokenNotification(const PrivacyTokenNotice& n);

}  // namespace velkor::sim::wa
