/*
 * Computes the short hash over a list of device addresses and builds the notification stanzas
 * about devices, keys and privacy tokens. Both hash functions render the addresses with the same
 * helper and differ only in the list they hash. The builders assemble their stanzas from the
 * innermost element outwards and hand the children to one helper that sets the shared attributes;
 * optional attributes are added to what it returns. Hashes in the notices are written as given,
 * not computed here, so a caller can announce a wrong one.
 */
#include "sim/wa/device_lists.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/sha.h>


namespace velkor::sim::wa {

namespace {

constexpr std::size_t kHashBytes = 6;
constexpr std::string_view kHashPrefix = "2:";
constexpr std::string_view kNotificationTag = "notification";

// Takes the list by value because it sorts it. The order is that of the texts, not of the device
// numbers: "7.0:10@lid" comes before "7.0:2@lid". Repeated entries stay in and change the hash.
// Six digest bytes make exactly eight base64 characters, so the result has ten with the prefix.
std::string hashOfTexts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  std::string all;
  for (const auto& t : texts) all += t;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  return std::string(kHashPrefix) +
         base::base64Encode(std::span<const std::uint8_t>(digest, kHashBytes), base::Base64::kStdRaw);
}

std::vector<std::string> texts(std::span<const StanzaAddress> devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    // Agent and device are written even when zero: user 15, agent 0, device 3 on server lid gives
    // "15.0:3@lid". Any other spelling would change the hash.
    out.push_back(fmt::format("{}.{}:{}@{}", d.user, d.rawAgent, d.device, d.server));
  }
  return out;
}

Stanza notification(std::string type, const std::string& id, std::int64_t t,
                    const StanzaAddress& from, std::vector<Stanza> children) {
  Stanza s{.tag = std::string(kNotificationTag), .content = std::move(children)};
  s.attrs["from"] = from;
  s.attrs["type"] = std::move(type);
  s.attrs["id"] = id;
  s.attrs["t"] = std::to_string(t);
  return s;
}

std::string_view changeTag(DeviceChange c) {
  switch (c) {
    case DeviceChange::kAdd: return "add";
    case DeviceChange::kRemove: return "remove";
    case DeviceChange::kUpdate: return "update";
  }
  return "";
}

}  // namespace

std::string ParticipantHash(std::span<const StanzaAddress> devices) {
  return hashOfTexts(texts(devices));
}

std::string WrongParticipantHash(std::span<const StanzaAddress> devices) {
  // The list with one more entry no account has: never the hash of the list itself.
  auto t = texts(devices);
  t.push_back("velkor-sim.0:0@wrong");
  return hashOfTexts(std::move(t));
}

std::vector<StanzaAddress> DeviceAddresses(const std::string& user, std::string_view server,
                                           std::span<const std::uint16_t> devices) {
  std::vector<StanzaAddress> out;
  // The agent keeps its default value; order and duplicates are kept as passed.
  for (std::uint16_t d : devices) {
    out.push_back({.user = user, .device = d, .server = std::string(server)});
  }
  return out;
}

Stanza DeviceListNotification(const DeviceListNotice& n) {
  Stanza device{.tag = "device"};
  // Attributes must be set before the element is moved into its parent's content, here and in the
  // builders below.
  device.attrs["jid"] = n.device;
  if (n.deviceLID) device.attrs["lid"] = *n.deviceLID;
  Stanza change{.tag = std::string(changeTag(n.change)),
                .content = std::vector<Stanza>{std::move(device)}};
  // This hash is written even when empty; only the LID hash is left out then.
  change.attrs["device_hash"] = n.deviceHash;
  if (!n.deviceLIDHash.empty()) change.attrs["device_lid_hash"] = n.deviceLIDHash;
  Stanza s = notification("devices", n.id, n.t, n.account, {std::move(change)});
  if (n.lid) s.attrs["lid"] = *n.lid;
  return s;
}

Stanza OwnDevicesNotification(const std::string& id, std::int64_t t, const StanzaAddress& account,
                              std::span<const StanzaAddress> devices, const std::string& dhash) {
  std::vector<Stanza> list;
  for (const auto& d : devices) {
    Stanza device{.tag = "device"};
    device.attrs["jid"] = d;
    list.push_back(std::move(device));
  }
  Stanza wrapper{.tag = "devices", .content = std::move(list)};
  wrapper.attrs["dhash"] = dhash;
  return notification("account_sync", id, t, account, {std::move(wrapper)});
}

Stanza IdentityChangeNotification(const std::string& id, std::int64_t t,
                                  const StanzaAddress& account) {
  return notification("encrypt", id, t, account, {Stanza{.tag = "identity"}});
}

Stanza PrivacyTokenNotification(const PrivacyTokenNotice& n) {
  Stanza token{.tag = "token", .content = n.token};
  token.attrs["jid"] = n.receiver;
  // This is the token's own time, separate from the notification's t, which the helper sets from
  // n.t.
  token.attrs["t"] = std::to_string(n.tokenTime);
  token.attrs["type"] = "trusted_contact";
  Stanza tokens{.tag = "tokens", .content = std::vector<Stanza>{std::move(token)}};
  Stanza s = notification("privacy_token", n.id, n.t, n.from, {std::move(tokens)});
  if (n.senderLID) s.attrs["sender_lid"] = *n.senderLID;
  return s;
}

}  // namespace velkor::sim::wa
