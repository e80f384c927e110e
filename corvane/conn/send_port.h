// The client as the sending layer sees it. Internal.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/iq/tracker.h"
#include "corvane/message/send.h"
#include "corvane/prekeys/prekeys.h"
#include "corvane/user/users.h"

namespace corvane {

class Client::SendPort final : public message::SendPort {
 public:
  explicit SendPort(Client& c) : c_(c) {}

  std::shared_ptr<Device> device() override { return c_.store_; }
  std::shared_ptr<Logger> log() override { return c_.log_; }
  base::Timers& timers() override { return c_.timers_; }
  bool DispatchEvent(const Event& event) override { return c_.DispatchEvent(event); }

  base::Result<std::unique_ptr<iq::Pending>> SendRequest(const base::Context& ctx,
                                                         const Node& node) override {
    return c_.requests_->Send(ctx, node);
  }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return c_.SendNode(ctx, node);
  }

  // The plain map has no place for an error, so callers must be ready for devices that are missing
  // from it.
  std::map<JID, signal::PreKeyBundle> fetchPreKeys(const base::Context& ctx,
                                                   const std::vector<JID>& devices) override {
    return c_.prekeys_->FetchPreKeysNoError(ctx, devices);
  }
  base::Result<std::vector<JID>> getUserDevices(const base::Context& ctx,
                                                const std::vector<JID>& accounts) override {
    return c_.users_->GetUserDevices(ctx, accounts);
  }
  // Asks for one user and returns the LID of the entry with the same user part; server and device
  // are not compared. A failed lookup is an error, but no matching entry gives an empty JID, so
  // callers must check for that as well as for failure.
  base::Result<JID> fetchLID(const base::Context& ctx, const JID& pn) override {
    auto info = c_.users_->GetUserInfo(ctx, {pn});
    if (!info) return base::Fail(info.error());
    for (const auto& [jid, user] : *info) {
      if (jid.User == pn.User) return user.LID;
    }
    return JID{};
  }
  void forgetDevices(const JID& account) override { c_.users_->ForgetDevices(account); }
  bool qualifiesForTokens(const JID& to) override { return c_.users_->QualifiesForTokens(to); }
  base::Result<std::optional<base::Bytes>> tokenFor(const base::Context& ctx,
                                                    const JID& to) override {
    return c_.users_->TokenFor(ctx, to);
  }
  std::optional<base::Bytes> csTokenFor(const base::Context& ctx, const JID& to) override {
    return c_.users_->CSTokenFor(ctx, to);
  }
  bool shouldIssueToken(const base::Context& ctx, const JID& to) override {
    return c_.users_->ShouldIssueToken(ctx, to);
  }
  void issueTokenInBackground(const JID& to, base::Time issuedAt) override {
    c_.users_->IssueTokenInBackground(to, issuedAt);
  }
  // Computed from the list alone, without any client state.
  std::string participantListHash(const std::vector<JID>& devices) override {
    return user::ParticipantListHash(devices);
  }

 private:
  Client& c_;
};

}  // namespace corvane
