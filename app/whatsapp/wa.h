// The WhatsApp channel adapter: the program's side of the WhatsApp client. It owns the device
// database (whatsapp.db), the client and the QR linking flow, and turns the client's events
// into the link state and the Arabic problem texts the page shows. Towards the rest of the
// program it is the assistant's Inbox and the campaigns' Sender.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/campaign/sender.h"
#include "app/assistant/inbox.h"
#include "app/core/not_linked.h"
#include "app/whatsapp/chat_store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "base/timers.h"
#include "corvane/client.h"

namespace corvane::proto {
class Message;
}

namespace velkor {

// Most messages a chat keeps (in memory and in the chats file); older ones drop out.
inline constexpr std::size_t kChatMessages = 40;
// Larger images and voice notes are not fetched.
inline constexpr std::uint64_t kMaxMediaBytes = 8 * 1024 * 1024;
// Where a chat with a phone number opens in the browser: this base and the number.
inline constexpr std::string_view kClickToChat = "https://wa.me/";
// The public map a shared location points to: this base and "lat,long".
inline constexpr std::string_view kMapLink = "https://maps.google.com/?q=";

// What the assistant reads of a message: its text and at most one attachment (without data).
struct ReadContent {
  std::string text;
  std::optional<Attachment> attachment;
};
// The text and attachment of a message's content; neither for content the assistant cannot
// use (reactions, protocol messages, polls) or for none.
ReadContent readMessage(const corvane::proto::Message* content);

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
  // An Arabic line for the owner's log about a customer's message the program could not take in
  // whole (unreadable, or its photo or voice note not fetched). Called on the client's tasks,
  // without the adapter's mutex.
  using OnNotice = std::function<void(const std::string& text)>;

  struct Options {
    // The clocks and waits of the adapter and its client (QR code lifetimes, reconnect
    // delays, the times chats and sent messages are given); null: the machine's.
    base::Timers* timers = nullptr;
    OnNotice onNotice;
    // The chats file (chats.db in the data folder): the recent chats are loaded from it at the
    // start and every message is written to it before it is taken as handled. Empty: the
    // chats live in memory only.
    std::string chatsPath;
  };

  // `service` says where the client connects; `dbPath` is the device store.
  WA(std::string dbPath, corvane::ServiceConfig service, OnNew onNew, OnStop onStop,
     Options options);
  WA(std::string dbPath, corvane::ServiceConfig service, OnNew onNew, OnStop onStop)
      : WA(std::move(dbPath), std::move(service), std::move(onNew), std::move(onStop), {}) {}
  // Ends linking, disconnects and joins every task of the adapter and its clients.
  ~WA() override;

  base::Status Start(const base::Context& ctx) override;
  nlohmann::ordered_json Status() override;
  bool Connected() override;
  base::Status Link() override;
  base::Status Unlink(const base::Context& ctx) override;

  // Inbox: without a linked device every chat operation is the not-linked error. Send gives the
  // reply a message ID made from `key` (see replyMessageID): a reply sent again after a failure
  // that hid its arrival is the same message to the service and the customer's phone.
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

  // For tests: `event` as if the current client (none before Start) had reported it.
  void handleEvent(const corvane::Event& event) EXCLUDES(mu_);

 private:
  // A private chat seen since the start: its record and its newest messages, oldest first.
  struct Chat {
    Conversation conv;
    std::vector<Message> messages;
  };

  std::shared_ptr<corvane::Client> currentClient() EXCLUDES(mu_);
  void onMessage(corvane::Client* client, const corvane::events::Message& event) EXCLUDES(mu_);
  // A customer's message that could not be decrypted: the owner is told once per message.
  void onUndecryptable(const corvane::events::UndecryptableMessage& event) EXCLUDES(mu_);
  // How the owner's log names the customer of a private chat: the push name (or the name the
  // chat knows, or "زبون") and "+phone" when the number is known.
  std::string customerLabel(const corvane::MessageInfo& info) EXCLUDES(mu_);
  // Records `message` in the chat with `chat` (created on first sight); a known ID changes
  // nothing but the name. A non-empty `name` becomes the customer's name. With a chats file,
  // the change is on disk when add returns (a failed write is logged, the chat keeps it).
  void add(const corvane::JID& chat, const std::string& name, Message message)
      EXCLUDES(storeMu_, mu_);
  // Opens the chats file and loads its chats (`linked`), or empties it (not linked: they were
  // the chats of a link that is gone). A damaged file is set aside, the owner told, and a fresh
  // one started; without a usable file the chats stay in memory only.
  void openChats(bool linked) EXCLUDES(storeMu_, mu_);
  // The data of an incoming image or voice note of at most kMaxMediaBytes; empty for other
  // content. An error when it is larger or cannot be fetched.
  base::Result<base::Bytes> downloadMedia(corvane::Client* client,
                                          const corvane::proto::Message& content);
  // Sends `content` to `to` under the message ID `id` (empty: a fresh one) and lists it in the
  // chat as outgoing with `text`.
  base::Status sendAndRecord(const base::Context& ctx, corvane::Client& client,
                             const corvane::JID& to, const corvane::proto::Message& content,
                             const std::string& text, std::string id = "");

  // A client for `device`, with automatic reconnection and this adapter's event handler; it
  // becomes the current client, and the one it replaces is retired.
  void newClientLocked(std::shared_ptr<corvane::Device> device) REQUIRES(mu_);
  // Disconnects and destroys a replaced client on a task of the adapter: never on one of the
  // client's own tasks, never under the mutex.
  void retire(std::shared_ptr<corvane::Client> client);
  void setState(LinkState state, std::string problem) EXCLUDES(mu_);
  // A fresh unlinked device and client; the chats are forgotten. The problem text stays unless
  // a new one is given (set in the same step, so no one sees the state without it).
  void reset(std::optional<std::string> problem = std::nullopt) EXCLUDES(storeMu_, mu_);
  void handle(corvane::Client* client, const corvane::Event& event);
  // Reads the QR channel until it closes.
  void readQR(std::shared_ptr<corvane::Client> client, corvane::pair::QRChannel channel);
  // The client of this moment, if it is still `client` (events of a retired client are old).
  bool isCurrent(const corvane::Client* client) EXCLUDES(mu_);

  const std::string dbPath_;
  const corvane::ServiceConfig service_;
  const OnNew onNew_;
  const OnStop onStop_;
  const Options options_;

  // Held across a chat's write to the file and to memory, so that both see the same order;
  // taken before mu_, which the write to the file never holds.
  base::Mutex storeMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<ChatStore> store_ GUARDED_BY(storeMu_);
  base::Mutex mu_;
  std::shared_ptr<corvane::sqlstore::Container> container_ GUARDED_BY(mu_);
  std::shared_ptr<corvane::Client> client_ GUARDED_BY(mu_);
  LinkState state_ GUARDED_BY(mu_) = LinkState::kStarting;
  std::string qr_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);
  bool linking_ GUARDED_BY(mu_) = false;
  // The image of qr_, made once per code.
  std::string qrImageFor_ GUARDED_BY(mu_);
  std::string qrImage_ GUARDED_BY(mu_);
  std::map<std::string, Chat> chats_ GUARDED_BY(mu_);
  // The list Conversations hands out, until a chat changes (then null).
  ConversationList conversations_ GUARDED_BY(mu_);
  // The newest unreadable messages the owner was told of ("chat/id"), so that the retries of
  // one message are told once.
  std::deque<std::string> unreadable_ GUARDED_BY(mu_);

  // Ends the QR reader and the retiring tasks at destruction.
  std::pair<base::Context, std::function<void()>> lifetime_ =
      base::Context::WithCancel(base::Context::Background());
  const base::Context& ctx_ = lifetime_.first;
  base::TaskGroup tasks_;
};

// A failed campaign send as the runner must see it: a connection that went away before the
// service answered (the phone removed the device, or the network stayed down longer than the
// client waits to send the stanza again) is the not-linked error, and the client's own time-outs
// are deadline errors, so that the runner tries the same recipient again once WhatsApp is back
// instead of marking it failed. Every other error is returned unchanged.
base::Error senderError(const base::Error& err);

// The ID of the reply identified by `key` from the account `ownUser`: "3EB0" and 18 upper-case
// hexadecimal digits, as the client's own IDs; the same for the same key and account. An empty
// key gives an empty ID (the client makes a fresh one).
std::string replyMessageID(std::string_view ownUser, std::string_view key);

// The Arabic problem text for a login the service refused and that will not heal by itself
// (a temporary ban, an outdated client, another refusal); empty for other events. `now` dates
// the end of a ban.
std::string refusalProblem(const corvane::Event& event, const base::Time& now);

}  // namespace velkor
