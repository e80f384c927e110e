#include "app/whatsapp/wa.h"

#include <nlohmann/json.hpp>

namespace velkor {

WA::WA(std::string dbPath, corvane::ServiceConfig service, OnNew onNew, OnStop onStop)
    : dbPath_(std::move(dbPath)),
      service_(std::move(service)),
      onNew_(std::move(onNew)),
      onStop_(std::move(onStop)) {}

base::Status WA::Start(const base::Context&) {
  setState("unlinked", "");
  return {};
}

nlohmann::ordered_json WA::Status() {
  base::MutexLock lock(mu_);
  return nlohmann::ordered_json{{"state", state_}, {"problem", problem_}};
}

bool WA::Connected() {
  base::MutexLock lock(mu_);
  return state_ == "connected";
}

base::Status WA::Link() {
  return base::Failf("linking WhatsApp is not available in this build");
}

base::Status WA::Unlink(const base::Context&) {
  setState("unlinked", "");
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

void WA::setState(std::string state, std::string problem) {
  base::MutexLock lock(mu_);
  state_ = std::move(state);
  problem_ = std::move(problem);
}

}  // namespace velkor
