// Test helper: a client of the stand-in made of the stand-in's own pieces (its Noise state,
// framing and stanza codec) and a plain WebSocket, so that the server's behaviour can be tested
// without the real client. It performs the initiator's side of the handshake with a login
// payload the test builds, then sends and receives stanzas. Does not check the server's
// certificate chain. Safe for use from one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/stanza.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa::testing {

struct TestClientOptions {
  std::uint16_t port = 0;               // the stand-in's port on 127.0.0.1 (plain ws)
  std::string origin = "https://web.whatsapp.com";
  base::Bytes payload;                  // the encoded login payload
  std::optional<CurveKeyPair> noiseKey; // none: a fresh one
};

class TestClient {
 public:
  // Connects, runs the handshake and returns once the finish message is sent.
  static base::Result<std::unique_ptr<TestClient>> Connect(TestClientOptions options);
  virtual ~TestClient() = default;

  virtual base::Status Send(const Stanza& stanza) = 0;
  // The next stanza from the server; an error on time-out or when the connection ended.
  virtual base::Result<Stanza> Recv(std::chrono::nanoseconds timeout) = 0;
  // Sends an iq and returns the server's stanza with the same id; stanzas that come before it
  // stay for Recv.
  virtual base::Result<Stanza> Query(const Stanza& iq, std::chrono::nanoseconds timeout) = 0;
  // Waits until the server ended the connection.
  virtual bool WaitClosed(std::chrono::nanoseconds timeout) = 0;
  // Drops the TCP connection without a close frame.
  virtual void Drop() = 0;
};

}  // namespace velkor::sim::wa::testing
