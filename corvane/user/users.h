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
#include "corvane/conn/requester.h"
#include "corvane/log.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"
#include "corvane/types/message.h"

namespace corvane::user {

// The participant-list hash of a device list: "2:" and the standard base64 (no padding) of the
// first 6 bytes of the SHA-256 of the sorted ADString texts joined without separator.
std::string ParticipantListHash(std::span<const JID> devices);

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
  explicit Manager(ClientPort& client);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- lookups ----
  base::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                               const std::vector<std::string>& phones);
  base::Result<std::map<JID, UserInfo>> GetUserInfo(const base::Context& ctx,
                                                    const std::vector<JID>& jids);
  // Every device of the accounts, from the cache or one query for those not cached.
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
  // Issues a trusted-contact token to `to` on a task of the client's.
  void IssueTokenInBackground(const JID& to, base::Time issuedAt);

  // ---- stanzas from the dispatcher ----
  void HandleNotification(const base::Context& ctx, const Node& node);
  void HandlePresence(const base::Context& ctx, const Node& node);
  void HandleChatState(const base::Context& ctx, const Node& node);

 private:
  struct State;
  ClientPort& client_;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::user
