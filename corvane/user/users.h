// Who is on WhatsApp and with which devices: the user-sync query, the device-list cache that
// device-list notifications keep current, identity changes, the privacy tokens one-to-one
// messages carry, presence and typing, and the handler of notification stanzas.
//
// Sending asks this layer for the devices to encrypt for, the participant-list hash to check
// the server's answer against, and the token to attach; the client's dispatcher hands it
// notification, presence and chatstate stanzas.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timers.h"
#include "corvane/binary/node.h"
#include "corvane/iq/requester.h"
#include "corvane/log.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"
#include "corvane/types/message.h"

namespace corvane::user {

// The participant-list hash of a device list: "2:" and the standard base64 (no padding) of the
// first 6 bytes of the SHA-256 of the sorted ADString texts joined without separator.
std::string ParticipantListHash(std::span<const JID> devices);

// SendPresence without the account's push name (the server refuses nameless presence).
extern const base::Error kErrNoPushName;  // "can't send presence without PushName set"

// What a usync query may carry beyond its accounts.
struct USyncExtra {
  // Each user entry carries the privacy token stored for it (full lookups).
  bool PrivacyTokens = false;
  // The persona of a bot account in the list; bots without one get an empty persona_id.
  std::map<JID, std::string> BotPersonaIDs;
};

// A 7-day period of the privacy-token calendar (counted from the Unix epoch).
std::int64_t TokenPeriod(base::Time t);
// The start of the period three periods before the one of `now`: tokens received earlier (or
// without a time) are expired.
base::Time TokenCutoff(base::Time now);

// One answered number of IsOnWhatsApp.
struct IsOnWhatsAppResponse {
  std::string Query;  // the number as asked
  corvane::JID JID;   // the account: its LID when the server gives one, else its phone number
  bool IsIn = false;
  corvane::JID PhoneNumber;
  std::optional<corvane::VerifiedName> VerifiedName;
};

struct UserInfo {
  std::optional<corvane::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<corvane::JID> Devices;
  corvane::JID LID;
};

// What the layer needs of the client beyond requests.
class ClientPort : public Requester {
 public:
  virtual std::shared_ptr<Device> device() = 0;
  virtual std::shared_ptr<Logger> log() = 0;
  virtual base::Timers& timers() = 0;
  virtual base::Context backgroundContext() = 0;
  // The client's request-id prefix and counter (usync sids take the same form).
  virtual std::string GenerateRequestID() = 0;
  virtual std::chrono::seconds serverTimeOffset() = 0;
  virtual bool DispatchEvent(const Event& event) = 0;
  // Starts `fn` as a task the client owns. False when the client is closing.
  virtual bool spawn(std::function<void()> fn) = 0;
  // The "active" flag of delivery receipts (set by SendPresence("available")).
  virtual void setActive(bool active) = 0;
};

class Manager {
 public:
  // `client` must outlive the manager.
  explicit Manager(ClientPort& client);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- what other layers plug in; unset ones are logged and the stanza dropped ----
  // The server's count of this device's one-time prekeys (an "encrypt" notification of the
  // server with a "count" child). Runs on a task of its own.
  std::function<void(const base::Context&, const Node&)> PreKeyCountNotification;
  // A "companion_reg_refresh" notification; runs inline.
  std::function<void(const base::Context&, const Node&)> CompanionRegRefresh;
  // A "server_sync" notification (app-state collections changed); runs on a task of its own.
  std::function<void(const base::Context&, const Node&)> ServerSyncNotification;

  // ---- the usync query ----
  // Asks about `jids` (accounts on the phone-number or LID server, or phone numbers on the
  // legacy server) with the `query` children; returns the answer's list element. Errors:
  // "unknown user server '<server>'" for an account on any other server (nothing is sent),
  // "failed to send usync query: <cause>", and the missing-<list> ElementMissingError.
  base::Result<Node> USync(const base::Context& ctx, const std::vector<JID>& jids,
                           const std::string& mode, const std::string& context,
                           std::vector<Node> query, const USyncExtra& extra = {});

  // ---- lookups ----
  base::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                               const std::vector<std::string>& phones);
  base::Result<std::map<JID, UserInfo>> GetUserInfo(const base::Context& ctx,
                                                    const std::vector<JID>& jids);
  // Every device of the accounts, from the cache or one query for those not cached. The cache
  // lock is held across the query, so concurrent callers for uncached accounts wait in turn.
  base::Result<std::vector<JID>> GetUserDevices(const base::Context& ctx,
                                                const std::vector<JID>& jids);
  // Forgets the cached device list of `account` (the server's participant-list hash differed).
  void ForgetDevices(const JID& account);

  // ---- presence ----
  base::Status SendPresence(const base::Context& ctx, const std::string& state);
  base::Status SendChatPresence(const base::Context& ctx, const JID& jid, const std::string& state,
                                const std::string& media);

  // ---- privacy tokens, for one-to-one sends ----
  // Whether `to` takes tokens at all (phone number or LID, not user "0", not a bot).
  bool QualifiesForTokens(const JID& to) const;
  // The trusted-contact token to attach for `to`, if a valid one is stored.
  base::Result<std::optional<base::Bytes>> TokenFor(const base::Context& ctx, const JID& to);
  // The fallback token for `to`, when the salt and its LID are known.
  std::optional<base::Bytes> CSTokenFor(const base::Context& ctx, const JID& to);
  // Whether a new token should be issued to `to` now.
  bool ShouldIssueToken(const base::Context& ctx, const JID& to);
  // Issues a trusted-contact token to `to` on a task of the client's. Does nothing for a
  // destination that does not qualify.
  void IssueTokenInBackground(const JID& to, base::Time issuedAt);

  // ---- stanzas from the dispatcher ----
  // Acknowledges the notification on a task of its own first (whatever its type), then hands
  // it to its handler, inline or on a task as the type requires.
  void HandleNotification(const base::Context& ctx, const Node& node);
  void HandlePresence(const base::Context& ctx, const Node& node);
  void HandleChatState(const base::Context& ctx, const Node& node);

  // The in-memory state (internal; defined in state.h).
  struct State;

 private:
  // privacy tokens (tokens.cc)
  JID tokenAddress(const base::Context& ctx, const JID& to);
  base::Result<std::optional<PrivacyToken>> loadToken(const base::Context& ctx, const JID& address);
  base::Time rememberedIssueTime(const JID& address, const std::optional<PrivacyToken>& stored);
  void maybeDeleteExpiredTokens();
  void issueToken(const base::Context& ctx, const JID& to, base::Time issuedAt);
  void handlePrivacyTokenNotification(const base::Context& ctx, const Node& node);

  // device lists (devices.cc)
  void handleDeviceNotification(const base::Context& ctx, const Node& node);
  void handleOwnDevicesNotification(const Node& notification, const Node& devices);

  // notifications (notifications.cc)
  void sendAck(const Node& node);
  void background(std::function<void()> fn);
  void handleEncryptNotification(const base::Context& ctx, const Node& node);
  void handleIdentityChange(const base::Context& ctx, const Node& node);
  void handleAccountSync(const base::Context& ctx, const Node& node);
  void storeLIDPNMapping(const base::Context& ctx, const JID& lid, const JID& pn);

  void sendTelemetry();

  ClientPort& client_;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::user
