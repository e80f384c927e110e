// The service's end of the client's connections, in process, for unit tests of the client: a
// Noise responder with a certificate chain under its own root key, and stanzas encoded and
// decoded with the client's codec. Pass Service() and Dialer() in the client's options; each
// connect the client makes becomes one ServiceConn, taken with Accept. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "corvane/binary/node.h"
#include "corvane/service.h"
#include "corvane/socket/frame_conn.h"
#include "corvane/socket/noise_socket.h"
#include "corvane/testing/memory_conn.h"
#include "corvane/util/keys.h"

namespace corvane::testing {

// One connection as the service sees it, after the handshake.
class ServiceConn {
 public:
  ~ServiceConn();
  ServiceConn(const ServiceConn&) = delete;
  ServiceConn& operator=(const ServiceConn&) = delete;

  // Encodes and sends one stanza to the client.
  base::Status Send(const Node& node);
  // The next stanza the client sent, or nothing when `wait` (real time) passed first or the
  // connection ended with none left.
  std::optional<Node> Next(std::chrono::nanoseconds wait);
  // Answers the iq `request` with an empty result (type "error" with `errorCode` when given).
  base::Status Answer(const Node& request, std::optional<int> errorCode = std::nullopt);
  // Ends the connection from the service's side: the client sees a drop by the peer.
  void Close();
  // True once the connection ended, whichever side ended it.
  bool Ended() const { return ended_.isSet(); }
  // Waits (real time, at most `wait`) for the end of the connection.
  bool WaitEnded(std::chrono::nanoseconds wait);
  // The login payload the client sent in its handshake (encoded ClientPayload).
  const base::Bytes& LoginPayload() const { return payload_; }
  // Frames from the client that did not decode as a stanza.
  int Undecodable() const { return undecodable_.load(); }

 private:
  friend class FakeService;
  ServiceConn() = default;

  std::shared_ptr<MemoryConn> conn_;
  std::shared_ptr<socket::NoiseSocket> noise_;
  base::Bytes payload_;
  base::Chan<Node> stanzas_{256};
  base::Event ended_;
  std::atomic<int> undecodable_{0};
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The client's service settings: the root key and serial this service's certificates chain
  // up to.
  ServiceConfig Service() const;
  // For ClientOptions::Dial: every call opens a new in-memory connection to this service, or
  // fails with `kErrRefused` while Refuse(true) holds. Valid while the service lives.
  std::function<base::Result<std::shared_ptr<socket::FrameConn>>(const base::Context&)> Dialer();

  // Refuses every dial from now on (true) or accepts them again (false).
  void Refuse(bool refuse) { refuse_ = refuse; }
  // Dials so far, refused ones included.
  int Dials() const { return dials_.load(); }

  // Takes the next connection the client dialled and runs the service's side of the
  // handshake on it. Fails with kErrNoDial when none came within `wait` (real time), and with
  // the handshake's error when the client's messages do not fit.
  base::Result<std::unique_ptr<ServiceConn>> Accept(std::chrono::nanoseconds wait);

  static const base::Error kErrRefused;
  static const base::Error kErrNoDial;

 private:
  base::Result<std::unique_ptr<ServiceConn>> respond(std::shared_ptr<MemoryConn> conn);

  keys::KeyPair root_, intermediate_, static_;
  std::string certChain_;  // encoded, valid around the machine's clock
  std::atomic<bool> refuse_{false};
  std::atomic<int> dials_{0};
  base::Chan<std::shared_ptr<MemoryConn>> dialled_{64};
};

}  // namespace corvane::testing
