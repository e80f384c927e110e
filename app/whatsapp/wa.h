// The WhatsApp channel adapter as the rest of the program sees it: the assistant's Inbox and
// the linking operations. This build carries the adapter without a WhatsApp client: it reports
// "unlinked", cannot link, and has no chats.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/campaign/sender.h"
#include "app/assistant/inbox.h"
#include "app/core/not_linked.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "corvane/service.h"

namespace velkor {

// Where the link with the owner's phone stands.
enum class LinkState { kStarting, kUnlinked, kConnecting, kQR, kConnected };

// The name the status object carries: "starting", "unlinked", "connecting", "qr" or
// "connected".
std::string_view linkStateName(LinkState state);

// The adapter's side that the page drives: linking and its status.
class Channel {
 public:
  virtual ~Channel() = default;
  // Opens the device data and connects when linked.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // The status object: {"state", "problem"} and, when they apply, "qr", "phone", "name".
  // Quick; may be called with the application mutex held.
  virtual nlohmann::ordered_json Status() = 0;
  virtual bool Connected() = 0;
  // Starts linking by QR code.
  virtual base::Status Link() = 0;
  // Unregisters this linked device and forgets its data.
  virtual base::Status Unlink(const base::Context& ctx) = 0;
};

class WA : public Channel, public Inbox, public Sender {
 public:
  using OnNew = std::function<void()>;
  using OnStop = std::function<void(const std::string& phone)>;

  // `service` says where the client connects; `dbPath` is the device store.
  WA(std::string dbPath, corvane::ServiceConfig service, OnNew onNew, OnStop onStop);

  base::Status Start(const base::Context& ctx) override;
  nlohmann::ordered_json Status() override;
  bool Connected() override;
  base::Status Link() override;
  base::Status Unlink(const base::Context& ctx) override;

  // Inbox: without a linked device every chat operation is the not-linked error.
  base::Result<ConversationList> Conversations(const base::Context& ctx) override;
  base::Result<std::vector<Message>> Messages(const base::Context& ctx,
                                              const std::string& conversationID,
                                              const std::string& accountID) override;
  base::Time Now() override;
  base::Status Send(const base::Context& ctx, const std::string& conversationID,
                    const std::string& accountID, const std::string& text,
                    const std::string& key) override;
  void Typing(const base::Context& ctx, const std::string& conversationID,
              const std::string& accountID) override;

  // Sender: nothing can be sent without a linked device.
  base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context& ctx,
                                                      const std::string& phone) override;
  base::Status SendTo(const base::Context& ctx, const corvane::JID& to, const std::string& text,
                      const base::Bytes& image, const std::string& mime) override;

 private:
  void setState(LinkState state, std::string problem);

  const std::string dbPath_;
  const corvane::ServiceConfig service_;
  const OnNew onNew_;
  const OnStop onStop_;

  base::Mutex mu_;
  LinkState state_ GUARDED_BY(mu_) = LinkState::kStarting;
  std::string problem_ GUARDED_BY(mu_);
};

}  // namespace velkor
