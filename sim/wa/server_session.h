// One client connection as the stand-in's WhatsApp server sees it, from the accepted upgrade on:
// frames out of the WebSocket messages, the Noise XX handshake as the responder (presenting the
// certificate chain, altered by the handshake faults), then the encrypted transport; and the
// Session interface the tests use. Handshake and transport run on the endpoint's I/O thread;
// the Session calls are safe from any thread and hand their work to it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "sim/wa/cert_chain.h"
#include "sim/wa/frame_codec.h"
#include "sim/wa/noise_responder.h"
#include "sim/wa/transcript.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/ws_endpoint.h"

namespace velkor::sim::wa {

// What the sessions of one server share with it.
struct ServerState {
  CertKeys certKeys;  // fixed before the server accepts connections
  std::atomic<HandshakeFault> fault{HandshakeFault::kNone};
};

class ServerSession : public Session,
                      public WsHandler,
                      public std::enable_shared_from_this<ServerSession> {
 public:
  // The handler of the connection `accepted`.
  ServerSession(std::shared_ptr<const ServerState> server, AcceptedConnection accepted);

  // Session (any thread).
  base::Status WaitHandshake(std::chrono::nanoseconds timeout) override;
  base::Bytes ClientPayload() const override;
  base::Bytes ClientStatic() const override;
  std::vector<std::pair<std::string, std::string>> UpgradeHeaders() const override;
  base::Result<base::Bytes> Recv(std::chrono::nanoseconds timeout) override;
  base::Status Send(const std::vector<base::Bytes>& payloads, const Framing& framing) override;
  base::Status SendRaw(base::Bytes message, bool text) override;
  base::Result<base::Bytes> Seal(const base::Bytes& payload) override;
  void CorruptNextFrame() override { corruptNext_ = true; }
  void Close(int code) override;
  std::optional<int> WaitClosed(std::chrono::nanoseconds timeout) override;
  std::vector<TranscriptEntry> Transcript() const override { return transcript_.Frames(); }
  std::vector<StanzaTranscriptEntry> StanzaTranscript() const override {
    return transcript_.Stanzas();
  }

  // WsHandler (I/O thread).
  void OnBinary(std::span<const std::uint8_t> message) override;
  void OnClosed(int closeCode, std::string reason) override;

 private:
  enum class Stage { kHello, kFinish, kTransport, kDead };
  class Completion;

  // I/O thread only, all of them.
  void onFrame(base::Bytes frame);
  void onHello(base::Bytes frame);
  base::Result<base::Bytes> serverHello(std::span<const std::uint8_t> clientEphemeral,
                                        HandshakeFault fault);
  void onFinish(base::Bytes frame);
  void onTransport(base::Bytes frame);
  void failHandshake(base::Error err);
  void sendHandshakeFrame(base::Bytes payload);
  void sendEncrypted(const std::vector<base::Bytes>& payloads, const Framing& framing,
                     const std::shared_ptr<Completion>& done);
  // Encrypts `payloads` into `stream` as frames, in order, and notes them in the transcript;
  // the ends of the frames in the stream are returned.
  base::Result<std::vector<std::size_t>> sealFrames(const std::vector<base::Bytes>& payloads,
                                                    base::Bytes& stream);
  void write(base::Bytes message, WsConnection::MessageType type, WsConnection::WriteDone done);
  void closeConnection(int code);

  // Runs `fn` on the I/O thread and waits for the status it reports through its Completion.
  base::Status runAndWait(std::function<void(const std::shared_ptr<Completion>&)> fn);

  const std::shared_ptr<const ServerState> server_;
  const std::weak_ptr<WsConnection> conn_;
  const Headers headers_;
  const std::shared_ptr<IoPoster> io_;

  mutable std::mutex mu_;
  base::Bytes clientPayload_;                  // guarded by mu_
  base::Bytes clientStatic_;                   // guarded by mu_
  std::optional<base::Error> handshakeError_;  // guarded by mu_

  ConnectionTranscript transcript_;
  base::Event handshakeDone_;
  base::Event closed_;
  std::atomic<int> closeCode_{0};
  std::atomic<bool> corruptNext_{false};
  base::Chan<base::Bytes> received_{4096};

  // I/O thread only.
  Stage stage_ = Stage::kHello;
  // The fault switch as it was when the client's hello arrived; the rest of the handshake
  // follows it.
  HandshakeFault fault_ = HandshakeFault::kNone;
  FrameReader frames_;
  std::optional<NoiseResponder> responder_;
  std::optional<TransportCiphers> ciphers_;
};

}  // namespace velkor::sim::wa
