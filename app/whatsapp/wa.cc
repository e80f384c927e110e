#include "app/whatsapp/wa.h"

#include <nlohmann/json.hpp>

namespace velkor {

std::string_view linkStateName(LinkState state) {
  switch (state) {
    case LinkState::kStarting: return "starting";
    case LinkState::kUnlinked: return "unlinked";
    case LinkState::kConnecting: return "connecting";
    case LinkState::kQR: return "qr";
    case LinkState::kConnected: return "connected";
  }
  return "";
}

WA::WA(std::string dbPath, corvane::ServiceConfig service, OnNew onNew, OnStop onStop)
    : dbPath_(std::move(dbPath)),
      service_(std::move(service)),
      onNew_(std::move(onNew)),
      onStop_(std::move(onStop)) {}

base::Status WA::Start(const base::Context&) {
  setState(LinkState::kUnlinked, "");
  return {};
}

nlohmann::ordered_json WA::Status() {
  base::MutexLock lock(mu_);
  return nlohmann::ordered_json{{"state", linkStateName(state_)}, {"problem", problem_}};
}

bool WA::Connected() {
  base::MutexLock lock(mu_);
  return state_ == LinkState::kConnected;
}

base::Status WA::Link() {
  return base::Failf("linking WhatsApp is not available in this build");
}

base::Status WA::Unlink(const base::Context&) {
  setState(LinkState::kUnlinked, "");
  return {};
}

base::Result<ConversationList> WA::Conversations(const base::Context&) {
  return base::Fail(kErrNotLinked);
}

base::Result<std::vector<Message>> WA::Messages(const base::Context&, const std::string&,
                                                const std::string&) {
  return base::Fail(kErrNotLinked);
}

base::Time WA::Now() { return base::systemClock().now(); }

base::Status WA::Send(const base::Context&, const std::string&, const std::string&,
                      const std::string&, const std::string&) {
  return base::Fail(kErrNotLinked);
}

void WA::Typing(const base::Context&, const std::string&, const std::string&) {}

base::Result<std::pair<corvane::JID, bool>> WA::Resolve(const base::Context&, const std::string&) {
  return base::Fail(kErrNotLinked);
}

base::Status WA::SendTo(const base::Context&, const corvane::JID&, const std::string&,
                        const base::Bytes&, const std::string&) {
  return base::Fail(kErrNotLinked);
}

void WA::setState(LinkState state, std::string problem) {
  base::MutexLock lock(mu_);
  state_ = state;
  problem_ = std::move(problem);
}

}  // namespace velkor
