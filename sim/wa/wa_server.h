// The stand-in's WhatsApp endpoint: a WebSocket server at /ws/chat (ws or wss) that checks the
// connection header and the upgrade request, answers the client's Noise XX handshake as the
// responder with its own certificate chain, and then exchanges encrypted frames. Tests steer it
// with fault switches and read what passed in a transcript.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/error.h"
#include "corvane/service.h"
#include "sim/wa/pairing.h"
#include "sim/wa/stanza.h"

namespace velkor::sim::wa {

class WaService;

// What the server does with a ClientHello instead of answering it properly.
enum class HandshakeFault {
  kNone,
  kSilence,              // never answers
  kClose,                // closes the WebSocket with a close frame (1000)
  kDrop,                 // drops the TCP connection
  kGarbage,              // answers with bytes that are not a HandshakeMessage
  kShortEphemeral,       // a 31-byte server ephemeral
  kMissingStatic,        // no encrypted static key
  kMissingPayload,       // no encrypted certificate
  kCorruptStatic,        // the encrypted static key altered in one bit
  kShortStatic,          // a static key of 31 bytes, properly encrypted
  kBadIntermediateSig,   // the intermediate's signature altered
  kShortLeafSig,         // a 63-byte leaf signature
  kWrongRoot,            // the intermediate signed by a root the client does not know
  kWrongIssuerSerial,    // the intermediate names another root serial
  kExpiredLeaf,          // the leaf's validity ended an hour ago
  kFutureIntermediate,   // the intermediate becomes valid in an hour
  kLeafKeyMismatch,      // the leaf certifies another key than the static one
  kDropAfterFinish,      // answers properly, then drops the TCP connection once the client's
                         // finish arrives, without a word
};

// How the server cuts the byte stream of the frames of one Send into WebSocket messages.
struct Framing {
  enum class Mode {
    kFramePerMessage,  // one message per frame (what the service does)
    kOneMessage,       // every frame of the Send in one message
    kChunks,           // messages of `chunk` bytes (1: one byte per message)
    kSplitAt,          // a message ends at each offset of `splitAt` into the stream
  };
  Mode mode = Mode::kFramePerMessage;
  std::size_t chunk = 1;
  std::vector<std::size_t> splitAt;
  bool interleaveText = false;  // a text message in front of every binary one
};

enum class Direction { kToClient, kFromClient };

// One frame as it crossed the wire; `plain` holds the decrypted payload of transport frames
// (handshake frames are protobuf in the clear and leave it empty).
struct TranscriptEntry {
  Direction dir;
  bool handshake = false;
  base::Bytes wire;
  base::Bytes plain;
};

// One transport frame after the handshake, decoded: the stanza, or why the frame did not decode
// (or, for a frame from the client, did not decrypt).
struct StanzaTranscriptEntry {
  Direction dir;
  std::optional<Stanza> stanza;
  std::string error;  // empty when `stanza` is set
};

// One client connection, from the accepted upgrade on. Safe for use from any thread; must not
// outlive its server.
class Session {
 public:
  virtual ~Session() = default;

  // Waits for the client's finish message. Fails when the handshake failed, the connection
  // ended, or `timeout` passed first.
  virtual base::Status WaitHandshake(std::chrono::nanoseconds timeout) = 0;
  // The decrypted login payload of the client's finish message, as bytes.
  virtual base::Bytes ClientPayload() const = 0;
  // The client's long-term static key (its noise key) as it sent it.
  virtual base::Bytes ClientStatic() const = 0;
  // The request headers of the upgrade, names in lower case.
  virtual std::vector<std::pair<std::string, std::string>> UpgradeHeaders() const = 0;

  // The next decrypted frame from the client, or an error on time-out or end of connection.
  virtual base::Result<base::Bytes> Recv(std::chrono::nanoseconds timeout) = 0;
  // Encrypts and sends frames, cut into messages as `framing` says; waits until written.
  virtual base::Status Send(const std::vector<base::Bytes>& payloads,
                            const Framing& framing = {}) = 0;
  // Sends one message as it is (binary or text), outside any framing.
  virtual base::Status SendRaw(base::Bytes message, bool text = false) = 0;
  // Encrypts one frame as Send does (its nonce is spent, the transcript has it) but returns the
  // frame (length prefix and ciphertext) instead of sending it: for a test that sends it with
  // SendRaw in pieces, at the pace it likes, before anything else is sent.
  virtual base::Result<base::Bytes> Seal(const base::Bytes& payload) = 0;
  // The next encrypted frame goes out with one bit of its ciphertext flipped (its nonce is
  // spent, as for any frame).
  virtual void CorruptNextFrame() = 0;

  // Ends the connection: with a close frame (`code` >= 1000) or abruptly (0).
  virtual void Close(int code) = 0;
  // Waits until the connection ended; the close code the client sent, 0 without one.
  virtual std::optional<int> WaitClosed(std::chrono::nanoseconds timeout) = 0;

  virtual std::vector<TranscriptEntry> Transcript() const = 0;

  // Encodes one stanza (flag byte 0) and sends it as Send does. Fails, sending nothing, when the
  // stanza does not encode.
  base::Status SendStanza(const Stanza& stanza, const Framing& framing = {});
  // Encodes one stanza as SendStanza does and seals it (Seal).
  base::Result<base::Bytes> SealStanza(const Stanza& stanza);
  // The next frame from the client, decoded. A frame that does not decode is consumed; its
  // decoding error is returned.
  base::Result<Stanza> RecvStanza(std::chrono::nanoseconds timeout);
  // Every transport frame of the connection in both directions, in the order they crossed,
  // decoded as stanzas.
  virtual std::vector<StanzaTranscriptEntry> StanzaTranscript() const = 0;
};

// Who answers a connection after its handshake.
enum class Answering {
  kByTest,      // the test, through Session (Recv, RecvStanza, SendStanza)
  kAutonomous,  // the server's WaService: login answer, queries, device state (wa_service.h)
};

struct ServerOptions {
  bool tls = false;
  Answering answering = Answering::kByTest;
  std::uint16_t port = 0;  // 0: any free port
  std::string origin = "https://web.whatsapp.com";
  // The host the linking codes name; the stand-in's own unless a test wants another.
  std::string shortLinkHost = std::string(kSimShortLinkHost);
};

class WaServer {
 public:
  // Listens on 127.0.0.1 with a free port; makes the certificate chain of the Noise handshake
  // (and, with `tls`, a test certificate authority).
  static base::Result<std::unique_ptr<WaServer>> Start(ServerOptions options = {});
  virtual ~WaServer() = default;

  // The client settings that point at this server and trust its roots (TrustedCAPEM is the
  // authority of the wss endpoint and of the media hosts, service().Media()).
  virtual corvane::ServiceConfig serviceConfig() const = 0;
  virtual std::uint16_t port() const = 0;

  // Applies to handshakes that start after the call.
  virtual void SetHandshakeFault(HandshakeFault fault) = 0;
  // Answers upgrade requests with this HTTP status instead of accepting them (0: accept).
  virtual void RejectUpgrades(int status) = 0;

  // The next accepted connection (in order of acceptance), or an error after `timeout`.
  virtual base::Result<std::shared_ptr<Session>> NextSession(std::chrono::nanoseconds timeout) = 0;
  // Connections closed by the server before a WebSocket existed: a wrong connection header,
  // a refused upgrade.
  virtual int RefusedConnections() const = 0;

  // When each connection was accepted (its WebSocket upgrade), in order, on the steady clock:
  // what a test compares reconnect delays with.
  virtual std::vector<std::chrono::steady_clock::time_point> DialTimes() const = 0;

  // The service behind the endpoint: accounts and device state, switches and records. It
  // answers connections only with Answering::kAutonomous, but its accounts can be provisioned
  // either way.
  virtual WaService& service() = 0;
};

}  // namespace velkor::sim::wa
