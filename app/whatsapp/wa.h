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
#include "base/chan.h"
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
// The media bytes a chat keeps for the assistant: its newest photo or voice note always, and
// older ones while the chat's total stays within this. A burst of full-size photos keeps only
// the newest; a photo with a short voice note keeps both. Older media reach the model as their
// type alone, as media never fetched do.
inline constexpr std::uint64_t kChatMediaBytes = kMaxMediaBytes;
// The media bytes all chats keep together: six full-size photos, so that the program stays
// well under 100 MB however many customers send media at once. Past it the oldest bytes go.
inline constexpr std::uint64_t kHeldMediaBytes = 48 * 1024 * 1024;
// Customers' photos and voice notes are fetched by this many tasks of the adapter at most, so
// that a slow media host holds up neither the client's other messages nor more than these.
inline constexpr int kMediaWorkers = 3;
// Fetches waiting for a free task; one more is given up at once (the model then learns only
// the attachment's type).
inline constexpr std::size_t kMediaQueued = 32;
// How many media bytes chats may hold (see kChatMediaBytes and kHeldMediaBytes).
struct MediaBudget {
  std::uint64_t perChat = kChatMediaBytes;
  std::uint64_t total = kHeldMediaBytes;
};
// Drops attachment data from `chats` (each a chat's messages, oldest first) until every chat
// holds at most `budget.perChat` bytes besides its newest item, and all of them at most
// `budget.total`, the oldest bytes going first. The dropped attachments keep their type.
void boundMedia(const std::vector<std::vector<Message>*>& chats, const MediaBudget& budget);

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
  // whole (unreadable, or its photo or voice note not fetched). Called on the client's tasks
  // and the adapter's download tasks, without the adapter's mutex.
  using OnNotice = std::function<void(const std::string& text)>;
  // A chat known under `from` goes by `to` from now on (its phone number became known for a chat
  // under a LID): whatever the program keeps under `from` belongs to `to`. Called on the client's
  // tasks, without the adapter's mutex.
  using OnChatMoved = std::function<void(const std::string& from, const std::string& to)>;

  struct Options {
    // The clocks and waits of the adapter and its client (QR code lifetimes, reconnect
    // delays, the times chats and sent messages are given); null: the machine's.
    base::Timers* timers = nullptr;
    OnNotice onNotice;
    OnChatMoved onChatMoved;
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
  // Kept answers the chats held (loaded from the chats file at the start) whatever the
  // connection; kErrNotLinked only without a linked device. Shown copies no media, and reads
  // the previews from the chats file, which alone keeps them when there is one.
  base::Result<ConversationList> Kept(const base::Context& ctx) override;
  base::Result<std::vector<Message>> Shown(const base::Context& ctx,
                                           const std::string& conversationID,
                                           const std::string& accountID) override
      EXCLUDES(storeMu_, mu_);
  base::Time Now() override;
  base::Status Send(const base::Context& ctx, const std::string& conversationID,
                    const std::string& accountID, const std::string& text,
                    const std::string& key) override;
  void Typing(const base::Context& ctx, const std::string& conversationID,
              const std::string& accountID) override;
  // The media of answered messages are dropped.
  void Answered(const std::string& conversationID,
                const std::vector<std::string>& messageIDs) override EXCLUDES(mu_);

  // Sender: nothing can be sent without a linked device. SendTo, like Send, gives the message
  // the ID replyMessageID makes from `key`.
  base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context& ctx,
                                                      const std::string& phone) override;
  base::Status SendTo(const base::Context& ctx, const corvane::JID& to, const std::string& text,
                      const base::Bytes& image, const std::string& mime,
                      const std::string& key) override;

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
  // The one address a chat goes by, whichever form the customer or the owner used: the phone
  // number when known (from `alt`, the other address the message named, or the client's LID
  // map), else `chat` itself. `other` is the chat's other known address, if any.
  struct ChatKey {
    corvane::JID chat;
    corvane::JID other;
  };
  ChatKey canonicalChat(corvane::Client* client, const corvane::JID& chat,
                        const corvane::JID& alt = {});
  // Records `message` in the chat `key.chat`, after adopting what was listed under
  // `key.other` (see adoptOther); onChatMoved tells the program of the move.
  void add(const ChatKey& key, const std::string& name, Message message)
      EXCLUDES(storeMu_, mu_);
  // Folds the chat listed under `key.other` (the same customer under the other address) into
  // the one under `key.chat`, oldest message first and at most kChatMessages. True when the
  // customer's records may sit under `key.other`: a chat was folded, or `key.chat` is new to
  // this run (it was created here, empty) and the other address is known.
  // With a chats file, a fold is written there too (the chat under `key.other` is rewritten
  // under `key.chat`), so that a restart does not bring back the chat under its old address.
  bool adoptOther(const ChatKey& key) REQUIRES(storeMu_) EXCLUDES(mu_);
  // Records `message` in the chat with `chat` (created on first sight); a known ID changes
  // nothing but the name. A non-empty `name` becomes the customer's name. With a chats file,
  // the change is on disk when add returns (a failed write is logged, the chat keeps it).
  void add(const corvane::JID& chat, const std::string& name, Message message)
      EXCLUDES(storeMu_, mu_);
  void addHoldingStore(const corvane::JID& chat, const std::string& name, Message message)
      REQUIRES(storeMu_) EXCLUDES(mu_);
  // Opens the chats file and loads its chats (`linked`), or empties it (not linked: they were
  // the chats of a link that is gone). A damaged file is set aside, the owner told, and a fresh
  // one started; without a usable file the chats stay in memory only.
  void openChats(bool linked) EXCLUDES(storeMu_, mu_);
  // The data of an incoming image or voice note of at most kMaxMediaBytes; empty for other
  // content. An error when it is larger or cannot be fetched within kMediaTimeout or `ctx`.
  base::Result<base::Bytes> downloadMedia(const base::Context& ctx, corvane::Client* client,
                                          const corvane::proto::Message& content);

  // An incoming photo or voice note to fetch for the message `info` names.
  struct MediaJob {
    std::shared_ptr<corvane::Client> client;
    std::shared_ptr<const corvane::proto::Message> content;
    corvane::MessageInfo info;
  };
  // Hands the media of `event` (already listed, its attachment pending) to a download task;
  // when none can take it, the attachment is given up at once.
  void queueMedia(corvane::Client* client, const corvane::events::Message& event) EXCLUDES(mu_);
  // A download task: fetches jobs until `ctx` ends or the queue closes.
  void mediaWorker(const base::Context& ctx);
  // The fetch for the message `info` names ended: its pending attachment gets `data`, or stays
  // without data and the owner is told. The assistant is woken either way.
  void mediaFetched(const corvane::MessageInfo& info, base::Result<base::Bytes> data)
      EXCLUDES(mu_);
  // Tells the owner that the `type` attachment ("image" or "audio") of `info` was not fetched.
  void tellMediaMissing(const std::string& type, const corvane::MessageInfo& info) EXCLUDES(mu_);
  // Sends `content` to `to` under the message ID `id` (empty: a fresh one) and lists it in
  // `chat` as outgoing with `text`.
  base::Status sendAndRecord(const base::Context& ctx, corvane::Client& client,
                             const corvane::JID& to, const ChatKey& chat,
                             const corvane::proto::Message& content, const std::string& text,
                             std::string id = "");

  // A client for `device`, with automatic reconnection and this adapter's event handler. Made
  // outside mu_: the client's handler list is locked while its handlers run, and they take mu_.
  std::shared_ptr<corvane::Client> newClient(std::shared_ptr<corvane::Device> device)
      EXCLUDES(mu_);
  // `client` becomes the current client, and the one it replaces is retired.
  void installClientLocked(std::shared_ptr<corvane::Client> client) REQUIRES(mu_);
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
  // When qr_ stops being valid (the status counts down to it).
  std::chrono::steady_clock::time_point qrUntil_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);
  bool linking_ GUARDED_BY(mu_) = false;
  // The linked account as shown, kept here from the stored device at start and from the
  // client's events: the client's tasks write its device record, so it is never read from here.
  // Empty user: not linked.
  std::string ownUser_ GUARDED_BY(mu_);
  std::string ownName_ GUARDED_BY(mu_);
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
  // The photos and voice notes waiting for a download task, and the kMediaWorkers tasks; both
  // end first at destruction.
  base::Chan<MediaJob> mediaJobs_{kMediaQueued};
  base::TaskGroup mediaTasks_;
};

// A failed campaign send as the runner must see it: a connection that went away before the
// service answered (the phone removed the device, or the network stayed down longer than the
// client waits to send the stanza again) is the not-linked error, and the client's own time-outs
// are deadline errors, so that the runner tries the same recipient again once WhatsApp is back
// instead of marking it failed. Every other error is returned unchanged.
base::Error senderError(const base::Error& err);

// The ID of the message (a reply, a campaign delivery) identified by `key` from the account
// `ownUser`: "3EB0" and 18 upper-case hexadecimal digits, as the client's own IDs; the same for
// the same key and account. An empty key gives an empty ID (the client makes a fresh one).
std::string replyMessageID(std::string_view ownUser, std::string_view key);

// The Arabic problem text for a login the service refused and that will not heal by itself
// (a temporary ban, an outdated client, another refusal); empty for other events. `now` dates
// the end of a ban.
std::string refusalProblem(const corvane::Event& event, const base::Time& now);

}  // namespace velkor
