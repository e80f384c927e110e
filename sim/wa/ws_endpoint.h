// The stand-in's WebSocket endpoint on 127.0.0.1: plain ws, or wss with a certificate the caller
// supplies. It checks each upgrade request (the path, and the Origin, Cache-Control and Pragma
// headers the service's web clients send) or refuses every one with a set HTTP status, accepts
// with per-message deflate, checks the connection header in front of the first binary message,
// and hands the binary messages to the connection's handler. Text messages from the client are
// dropped. One I/O thread, owned by the endpoint, runs every connection and every handler call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

// Request headers of an upgrade, names in lower case, in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One accepted WebSocket. Its methods run on the I/O thread only.
class WsConnection {
 public:
  enum class MessageType { kBinary, kText };
  // Runs on the I/O thread once the message was written, or with the reason it was not.
  using WriteDone = std::function<void(base::Status)>;

  virtual ~WsConnection() = default;
  // Queues one message; messages leave whole, in the order queued. `done` may be empty.
  virtual void Write(base::Bytes message, MessageType type, WriteDone done) = 0;
  // Ends the connection: with a close frame (`code` >= 1000) and then the TCP close, or at once
  // (0).
  virtual void Close(int code) = 0;
};

// What a connection reports to its handler, on the I/O thread.
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  // One binary message; from the first one the connection header is already removed.
  virtual void OnBinary(std::span<const std::uint8_t> message) = 0;
  // The connection ended (called once): `closeCode` is the code of the client's close frame,
  // 0 without one; `reason` says what ended it.
  virtual void OnClosed(int closeCode, std::string reason) = 0;
};

// Runs work on the endpoint's I/O thread. Safe for use from any thread, also after the endpoint
// is gone: Post then refuses (returns false) and drops `fn`.
class IoPoster {
 public:
  virtual ~IoPoster() = default;
  virtual bool Post(std::function<void()> fn) = 0;
};

struct EndpointOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string path;        // the only target accepted, e.g. "/ws/chat"
  std::string origin;      // the only Origin accepted
  // With a value, the endpoint speaks wss with this certificate chain and key (PEM).
  struct TlsIdentity {
    std::string certPEM;
    std::string keyPEM;
  };
  std::optional<TlsIdentity> tls;
};

// A WebSocket just accepted, as its handler gets to know it.
struct AcceptedConnection {
  // The connection exists while it has I/O pending, so its handler sees it only weakly.
  std::weak_ptr<WsConnection> conn;
  Headers headers;               // of the upgrade request
  std::shared_ptr<IoPoster> io;  // the I/O thread the connection runs on
};

class WsEndpoint {
 public:
  // Called on the I/O thread for each accepted WebSocket, before its first read; returns the
  // connection's handler, which the connection holds for as long as it exists.
  using OnAccept = std::function<std::shared_ptr<WsHandler>(AcceptedConnection)>;

  // Listens and starts the I/O thread. Fails when the address cannot be bound or the TLS
  // identity is not usable.
  static base::Result<std::unique_ptr<WsEndpoint>> Start(EndpointOptions options,
                                                         OnAccept onAccept);
  // Closes every connection, stops the I/O thread and joins it. Handlers that still exist are
  // released with their connections.
  virtual ~WsEndpoint() = default;

  virtual std::uint16_t port() const = 0;
  // Answers later upgrade requests with `status` instead of accepting them (0: accept).
  virtual void RejectUpgrades(int status) = 0;
  // Connections closed before a WebSocket existed (a failed TLS handshake, a refused or broken
  // upgrade) or for a wrong connection header.
  virtual int RefusedConnections() const = 0;
};

}  // namespace velkor::sim::wa
