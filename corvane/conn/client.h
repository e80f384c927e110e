// The WhatsApp client: one connection at a time to the service, with the login answer, the
// dispatch of incoming stanzas to their handlers (one at a time, in arrival order, on a task of
// their own so that a slow handler never stalls reading), iq requests with their answers and
// time-outs, the keep-alive, the server's stream errors and login refusals, automatic
// reconnection, and the registry through which the program receives events.
//
// Tasks: per connection a keep-alive task and a handler-queue task (with a worker that runs the
// handlers); events are mostly dispatched from tasks of their own, so handlers must be safe to
// call concurrently. Every task belongs to the client: Disconnect() joins them (except the
// calling one), and the destructor joins all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/time.h"
#include "base/timers.h"
#include "corvane/appstate/syncer.h"
#include "corvane/binary/node.h"
#include "corvane/conn/errors.h"
#include "corvane/iq/requester.h"
#include "corvane/log.h"
#include "corvane/media/media.h"
#include "corvane/pair/pairing.h"
#include "corvane/service.h"
#include "corvane/socket/constants.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"
#include "corvane/message/receiver.h"
#include "corvane/message/send.h"
#include "corvane/prekeys/prekeys.h"
#include "corvane/user/users.h"

namespace corvane {

namespace socket {
class FrameConn;
class NoiseSocket;
class FrameSocket;
}  // namespace socket
namespace user {
class Manager;
}
namespace iq {
class Link;
class Tracker;
}  // namespace iq
namespace history {
class Syncer;
}

inline constexpr std::chrono::seconds kKeepAliveResponseDeadline{10};
inline constexpr std::chrono::milliseconds kKeepAliveIntervalMin{20'000};
inline constexpr std::chrono::milliseconds kKeepAliveIntervalMax{30'000};
// Keep-alive failures for longer than this force a new connection.
inline constexpr std::chrono::seconds kKeepAliveMaxFailTime{180};
inline constexpr std::chrono::seconds kHandshakeResponseTimeout{20};
inline constexpr std::size_t kHandlerQueueSize = 2048;
// Stanzas held beyond a full handler queue before reading stops until there is room.
inline constexpr std::size_t kHandlerOverflowSize = 8192;

using EventHandler = std::function<void(const Event&)>;
using EventHandlerWithStatus = std::function<bool(const Event&)>;

// A flag tasks can wait on, that can be set and cleared again.
class ResettableEvent : public base::Waitable {
 public:
  void set();
  void clear();
  bool isSet() const;
  bool ready() const override { return isSet(); }

 private:
  std::atomic<bool> set_{false};
};

// The client's settings, fixed for its life.
struct ClientOptions {
  // null: nothing is logged.
  std::shared_ptr<Logger> Log;
  // The service to reach. Its root certificate key must be configured (VELKOR_SERVICE): with
  // none every connect fails with kErrNoServiceRoot.
  ServiceConfig Service = defaultServiceConfig();
  // The clock and waits of every timer; null: the machine's.
  base::Timers* Timers = nullptr;
  bool EnableAutoReconnect = true;
  // A first connect that fails in a way that may heal reconnects in the background.
  bool InitialAutoReconnect = false;
  // The server's 515 after a login is left to the program (events::ManualLoginReconnect).
  bool DisableLoginAutoReconnect = false;
  // Called with the error of a failed reconnect; false stops reconnecting.
  std::function<bool(const base::Error&)> AutoReconnectHook;
  // Replaces the payload builder when set.
  std::function<base::Result<base::Bytes>()> GetClientPayload;
  // The context of work the client starts on its own (receipts, token issues, pairing).
  base::Context BackgroundEventCtx = base::Context::Background();
  std::string UserAgent;
  std::vector<std::pair<std::string, std::string>> WebSocketHeaders;
  // Once a frame has begun, the longest wait for its next byte before the connection is taken
  // for lost (reconnecting as after any drop). Not used with Dial.
  std::chrono::nanoseconds FrameStallTimeout = socket::kFrameStallTimeout;
  // Opens the frame connection each connect runs the Noise handshake over, given the connect's
  // context; a failure ends that connect with the error returned. Empty: the WebSocket to
  // Service, with UserAgent and WebSocketHeaders. Tests hand in an in-memory connection here.
  std::function<base::Result<std::shared_ptr<socket::FrameConn>>(const base::Context&)> Dial;
};

class Client final : public Requester {
 public:
  // `store` is the device record.
  Client(std::shared_ptr<Device> store, ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<Device>& Store() const { return store_; }
  // Reconnect attempts since the last successful login.
  int AutoReconnectErrors() const { return autoReconnectErrors_.load(); }
  base::Time LastSuccessfulConnect() const;

  // ---- connection ----
  // Connects (socket, handshake); the login answer arrives later (events::Connected). With
  // ClientOptions::InitialAutoReconnect a failure that may heal reconnects in the background
  // and returns success.
  base::Status ConnectContext(const base::Context& ctx);
  base::Status Connect() { return ConnectContext(base::Context::Background()); }
  // Closes the connection without a Disconnected event or a reconnect, and joins the tasks.
  void Disconnect();
  // Drops the connection so that it is built again at once (with a Disconnected event).
  void ResetConnection();
  // Unlinks this device at the server, disconnects and deletes the stored device.
  base::Status Logout(const base::Context& ctx);
  bool IsConnected() const;
  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  // True once connected and logged in within `timeout`; false on time-out or an expected
  // disconnect.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  base::Status SetPassive(const base::Context& ctx, bool passive);
  // Server time minus local time, learnt at login.
  std::chrono::seconds ServerTimeOffset() const {
    return std::chrono::seconds(serverTimeOffset_.load());
  }

  // ---- events ----
  // Handlers run with the registry locked for reading: a handler must not add or remove
  // handlers itself (do it from another task), nor destroy this client.
  std::uint32_t AddEventHandler(EventHandler handler);
  std::uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithStatus handler);
  bool RemoveEventHandler(std::uint32_t id);
  // Calls the handlers in order; true when one of them reported failure or threw.
  bool DispatchEvent(const Event& event);

  // ---- requests (Requester) ----
  base::Result<Node> SendIQ(const base::Context& ctx, InfoQuery query) override;
  base::Status SendNode(const base::Context& ctx, const Node& node) override;
  std::string GenerateRequestID();

  // ---- the layers above the connection ----
  // Linking a fresh device and its settings. Its GetQRChannel is called before ConnectContext,
  // for a device without an ID.
  pair::Pairing& Pairing() { return *pairing_; }
  // The prekey upkeep of this device; PreKeysUploaded is set after every upload.
  prekeys::Manager& PreKeys() { return *prekeys_; }
  // Receiving: message and receipt stanzas become events.
  message::Receiver& Messages() { return *receiver_; }
  // Users: lookups, device lists, privacy tokens, presence. Its SendPresence("available")
  // makes delivery receipts plain (active) ones.
  user::Manager& Users() { return *users_; }
  // Sending messages, and retry receipts.
  message::Sender& Sending() { return *sender_; }
  // Uploading and downloading media (media::Downloadable turns a record into what Download
  // takes).
  media::Manager& Media() { return *media_; }
  // The account's shared settings (push name, contact names, chat settings) from the phone.
  appstate::Syncer& AppState() { return *appState_; }
  // History synchronisation: the chunks of history the phone hands over, queued by receiving.
  history::Syncer& History() { return *history_; }

  base::Timers& timers() { return timers_; }

 private:
  struct Pipe;
  struct Connection;
  class HandlerWorker;
  using NodeHandler = void (Client::*)(const base::Context& ctx, const Node& node);

  // connect/disconnect (client.cc)
  base::Status connectLocked(const base::Context& ctx) REQUIRES(connMu_);
  void unlockedDisconnect() REQUIRES(connMu_);
  // Takes the ended connections out for release outside connMu_.
  std::vector<std::shared_ptr<Connection>> takeRetired() EXCLUDES(connMu_);
  void onDisconnect(const std::shared_ptr<Connection>& conn, bool remote);
  void autoReconnect(base::Context ctx, std::uint64_t gen);
  void startReconnectLoop(base::Context ctx, std::uint64_t gen);
  void reconnectAfter515(base::Context ctx);
  // False when the client is closing and `fn` was not started.
  bool spawn(std::function<void()> fn);
  bool isExpectedDisconnect() const { return expectedDisconnect_.isSet(); }
  std::shared_ptr<Connection> current() const;

  // receiving (receive.cc)
  void handleFrame(const std::shared_ptr<Pipe>& pipe, base::Bytes frame);
  void queueNode(const std::shared_ptr<Pipe>& pipe, Node node);
  void handlerQueueLoop(std::shared_ptr<Connection> conn);
  void markFatal(const Node& node);

  // handlers (handlers.cc)
  void handleEncryptedMessage(const base::Context& ctx, const Node& node);
  void handleReceipt(const base::Context& ctx, const Node& node);
  void handleCallEvent(const base::Context& ctx, const Node& node);
  void handlePresence(const base::Context& ctx, const Node& node);
  void handleChatState(const base::Context& ctx, const Node& node);
  void handleNotification(const base::Context& ctx, const Node& node);
  void handleConnectSuccess(const base::Context& ctx, const Node& node);
  void handleConnectFailure(const base::Context& ctx, const Node& node);
  void handleStreamError(const base::Context& ctx, const Node& node);
  void handleIQ(const base::Context& ctx, const Node& node);
  void handleIB(const base::Context& ctx, const Node& node);
  void postLogin(base::Context ctx);
  void dispatchAsync(Event event);

  // requests (request.cc)
  class RequestLink;
  std::unique_ptr<iq::Link> newRequestLink();
  // Encodes, logs and writes a stanza; returns the frame. kErrNotConnected without a connection.
  base::Result<base::Bytes> writeNode(const base::Context& ctx, const Node& node);
  base::Status writeFrame(const base::Context& ctx, std::span<const std::uint8_t> data);

  // keep-alive (keepalive.cc)
  void keepAliveLoop(std::shared_ptr<Connection> conn);

  const ClientOptions options_;
  const std::shared_ptr<Device> store_;
  const std::shared_ptr<Logger> log_;
  base::Timers& timers_;
  std::atomic<int> autoReconnectErrors_{0};
  // Whether delivery receipts go out as plain (active) ones; set when the client announces
  // itself available.
  std::atomic<bool> sendActiveReceipts_{false};
  // Every stanza's rendering at debug level, received and sent.
  std::shared_ptr<Logger> recvLog_;
  std::shared_ptr<Logger> sendLog_;
  // Requests and their answers, over the client's connection.
  std::unique_ptr<iq::Link> requestLink_;
  std::unique_ptr<iq::Tracker> requests_;
  std::unique_ptr<prekeys::Manager> prekeys_;
  const std::map<std::string, NodeHandler, std::less<>> nodeHandlers_;

  // Serialises connect, disconnect, reset and disconnect handling.
  base::Mutex connMu_ ACQUIRED_BEFORE(sockMu_);
  // Guards the current connection for senders (held only to copy the pointer).
  mutable base::Mutex sockMu_;
  std::shared_ptr<Connection> conn_ GUARDED_BY(sockMu_);
  // Connections that ended; released outside connMu_ (their sockets join tasks that may wait
  // for it).
  std::vector<std::shared_ptr<Connection>> retired_ GUARDED_BY(connMu_);
  // Counts Disconnect calls: a reconnect started before one never connects after it.
  std::uint64_t gen_ GUARDED_BY(connMu_) = 0;

  mutable base::Mutex waitMu_;
  std::shared_ptr<base::Event> socketWait_ GUARDED_BY(waitMu_);
  base::Time lastSuccessfulConnect_ GUARDED_BY(waitMu_);

  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};
  ResettableEvent expectedDisconnect_;
  std::atomic<bool> forceAutoReconnect_{false};

  std::shared_mutex handlersMu_;
  std::vector<std::pair<EventHandlerWithStatus, std::uint32_t>> eventHandlers_;  // handlersMu_

  base::Mutex keepAliveIDMu_;
  std::string lastKeepAliveID_ GUARDED_BY(keepAliveIDMu_);
  std::atomic<std::int64_t> serverTimeOffset_{0};

  base::Event closing_;
  base::TaskGroup tasks_;

  // Linking: the client as the pairing layer sees it (pair_port.cc), and the layer.
  class PairPort;
  std::unique_ptr<PairPort> pairPort_;
  std::unique_ptr<pair::Pairing> pairing_;

  // Receiving (message_port.h).
  class MessagePort;
  std::unique_ptr<MessagePort> messagePort_;
  std::unique_ptr<message::Receiver> receiver_;

  // Sending (send_port.h).
  class SendPort;
  std::unique_ptr<SendPort> sendPort_;
  std::unique_ptr<message::Sender> sender_;

  // Users (user_port.h).
  class UserPort;
  std::unique_ptr<UserPort> userPort_;
  std::unique_ptr<user::Manager> users_;

  // Media (media_port.h).
  class MediaPort;
  std::unique_ptr<MediaPort> mediaPort_;
  std::unique_ptr<media::Manager> media_;

  // App state (appstate_port.h).
  class AppStatePort;
  std::unique_ptr<AppStatePort> appStatePort_;
  std::unique_ptr<appstate::Syncer> appState_;
  // History synchronisation (history_port.h); closed before the client's tasks are joined.
  class HistoryPort;
  std::unique_ptr<HistoryPort> historyPort_;
  std::unique_ptr<history::Syncer> history_;
};

using QRChannelItem = pair::QRChannelItem;

// The QR channel of `cli` (Pairing().GetQRChannel); kErrClientIsNil without a client.
base::Result<pair::QRChannel> GetQRChannel(Client* cli, const base::Context& ctx);

std::unique_ptr<Client> NewClient(std::shared_ptr<Device> store, ClientOptions options = {});

}  // namespace corvane
