#include "sim/wa/server_session.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/time.h"
#include "corvane/proto/handshake.pb.h"
#include "sim/wa/fault_switches.h"

namespace velkor::sim::wa {

namespace {

using namespace std::chrono_literals;

// Bounds how long Send and SendRaw block their caller.
constexpr auto kSendTimeout = 10s;
// The static key the kShortStatic fault announces is one byte short.
constexpr std::size_t kShortStaticSize = kCurveKeySize - 1;
// The text message Framing::interleaveText puts in front of every binary one.
constexpr std::string_view kInterleavedText = R"({"noise":true})";

}  // namespace

// One operation a calling thread waits for while the I/O thread carries it out.
class ServerSession::Completion {
 public:
  void finish(base::Status status) {
    {
      std::lock_guard lock(mu_);
      // Stored before the event is set, so a woken waiter finds the final status.
      status_ = std::move(status);
    }
    done_.set();
  }
  base::Status wait(std::chrono::nanoseconds timeout) {
    // A timeout does not cancel the write, which may still finish later; the shared pointer held
    // by the posted work keeps this object alive until then.
    if (!done_.wait(base::Context::Background(), timeout)) {
      return base::Failf("sim: write did not complete in time");
    }
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  base::Event done_;
  std::mutex mu_;
  base::Status status_;  // guarded by mu_
};

// The connection is held weakly: the session does not keep it alive, so write and closeConnection
// lock it on each use.
ServerSession::ServerSession(std::shared_ptr<const ServerState> server, AcceptedConnection accepted)
    : server_(std::move(server)),
      conn_(std::move(accepted.conn)),
      headers_(std::move(accepted.headers)),
      io_(std::move(accepted.io)) {}

base::Status ServerSession::WaitHandshake(std::chrono::nanoseconds timeout) {
  base::select({&handshakeDone_, &closed_}, timeout);
  std::lock_guard lock(mu_);
  // Checked before handshakeDone_, because failHandshake sets that event too; the other way round
  // a failed handshake would look finished.
  if (handshakeError_) return base::Fail(*handshakeError_);
  if (handshakeDone_.isSet()) return {};
  // Reached when the session went dead without recording an error, as with kDropAfterFinish.
  if (closed_.isSet()) return base::Failf("sim: connection ended before the handshake finished");
  return base::Failf("sim: handshake did not finish in time");
}

// Empty until onFinish has stored it, so call WaitHandshake first.
base::Bytes ServerSession::ClientPayload() const {
  std::lock_guard lock(mu_);
  return clientPayload_;
}

base::Bytes ServerSession::ClientStatic() const {
  std::lock_guard lock(mu_);
  return clientStatic_;
}

std::vector<std::pair<std::string, std::string>> ServerSession::UpgradeHeaders() const {
  return headers_;
}

base::Result<base::Bytes> ServerSession::Recv(std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  auto frame = received_.recv(ctx);
  cancel();
  if (frame) return std::move(*frame);
  // No frame means either the end of the connection or a timeout; the channel's closed state tells
  // which.
  if (received_.closed()) return base::Failf("sim: connection ended");
  return base::Failf("sim: no frame from the client in time");
}

// Not to be called on the I/O thread: it would block the thread that has to run fn. When Post
// refuses the work, nothing would ever finish the Completion, so this returns at once instead of
// waiting out the timeout.
base::Status ServerSession::runAndWait(std::function<void(const std::shared_ptr<Completion>&)> fn) {
  auto done = std::make_shared<Completion>();
  if (!io_->Post([fn = std::move(fn), done] { fn(done); })) {
    return base::Failf("sim: server stopped");
  }
  return done->wait(kSendTimeout);
}

base::Status ServerSession::Send(const std::vector<base::Bytes>& payloads, const Framing& framing) {
  // Payloads and framing are copied and the session is held, because the work may still run after
  // a timed-out caller has gone.
  return runAndWait([self = shared_from_this(), payloads, framing](const auto& done) {
    self->sendEncrypted(payloads, framing, done);
  });
}

// The bytes go out as given, without framing or encryption and without a transcript entry, so the
// send cipher's counter does not move.
base::Status ServerSession::SendRaw(base::Bytes message, bool text) {
  return runAndWait([self = shared_from_this(), m = std::move(message), text](const auto& done) {
    self->write(std::move(m),
                text ? WsConnection::MessageType::kText : WsConnection::MessageType::kBinary,
                [done](base::Status s) { done->finish(std::move(s)); });
  });
}

base::Result<base::Bytes> ServerSession::Seal(const base::Bytes& payload) {
  auto sealed = std::make_shared<base::Bytes>();
  auto st = runAndWait([self = shared_from_this(), payload, sealed](const auto& done) {
    if (!self->ciphers_) return done->finish(base::Failf("sim: no finished handshake on this connection"));
    auto ends = self->sealFrames({payload}, *sealed);
    done->finish(ends ? base::Status{} : base::Fail(ends.error()));
  });
  if (!st) return base::Fail(st.error());
  return std::move(*sealed);
}

// Returns without waiting; WaitClosed tells when the connection has ended.
void ServerSession::Close(int code) {
  io_->Post([self = shared_from_this(), code] { self->closeConnection(code); });
}

std::optional<int> ServerSession::WaitClosed(std::chrono::nanoseconds timeout) {
  if (!closed_.wait(base::Context::Background(), timeout)) return std::nullopt;
  return closeCode_.load();
}

void ServerSession::OnBinary(std::span<const std::uint8_t> message) {
  for (auto& frame : frames_.Feed(message)) {
    // A frame may end the session while later ones from the same message are waiting. If the
    // second of three does not decrypt, the third is dropped.
    if (stage_ == Stage::kDead) return;
    onFrame(std::move(frame));
  }
}

void ServerSession::OnClosed(int closeCode, std::string reason) {
  // Only an end during hello or finish counts as a handshake error, and an earlier error is kept
  // as the real cause.
  if (stage_ != Stage::kTransport && stage_ != Stage::kDead) {
    std::lock_guard lock(mu_);
    if (!handshakeError_) handshakeError_ = base::Errorf("sim: connection ended: {}", reason);
  }
  // The code is stored before closed_ is set, since WaitClosed reads it as soon as it wakes.
  closeCode_ = closeCode;
  received_.close();
  closed_.set();
}

void ServerSession::onFrame(base::Bytes frame) {
  switch (stage_) {
    case Stage::kHello: return onHello(std::move(frame));
    case Stage::kFinish: return onFinish(std::move(frame));
    case Stage::kTransport: return onTransport(std::move(frame));
    case Stage::kDead: return;
  }
}

// -> e, then the answer the fault switch asks for.
void ServerSession::onHello(base::Bytes frame) {
  transcript_.AddHandshake(Direction::kFromClient, frame);
  corvane::proto::HandshakeMessage msg;
  if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) ||
      msg.clienthello().ephemeral().size() != kCurveKeySize) {
    return failHandshake(base::Errorf("sim: bad client hello"));
  }
  const HandshakeFault fault = server_->fault.load();
  fault_ = fault;
  if (const HelloAnswer answer = AnswerTo(fault); answer != HelloAnswer::kAnswer) {
    // No handshake on this connection any more, whatever the client sends.
    stage_ = Stage::kDead;
    switch (answer) {
      case HelloAnswer::kCloseFrame: return closeConnection(1000);
      case HelloAnswer::kDrop: return closeConnection(0);
      case HelloAnswer::kGarbage: return sendHandshakeFrame(GarbageHello());
      case HelloAnswer::kSilence:
      case HelloAnswer::kAnswer: return;
    }
  }
  auto hello = serverHello(base::asBytes(msg.clienthello().ephemeral()), fault);
  if (!hello) return failHandshake(hello.error());
  stage_ = Stage::kFinish;
  sendHandshakeFrame(std::move(*hello));
}

// <- e, ee, s, es, with the certificate chain as payload.
base::Result<base::Bytes> ServerSession::serverHello(std::span<const std::uint8_t> clientEphemeral,
                                                     HandshakeFault fault) {
  // The client hello carries no payload, so none is mixed into the hash (an empty one would
  // change it): the pattern's first message is the ephemeral key alone.
  const CertKeys& keys = server_->certKeys;
  auto ephemeral = NewCurveKeyPair();
  if (!ephemeral) return base::Fail(ephemeral.error());
  responder_.emplace(kConnectionHeader, keys.serverStatic, *ephemeral);
  NoiseResponder& noise = *responder_;
  if (auto s = noise.ReadEphemeral(clientEphemeral); !s) {
    return base::Fail(base::Error::Wrap(s.error(), "sim: bad client hello"));
  }
  ServerHelloFields fields;
  const CurveKey e = noise.WriteEphemeral();
  fields.ephemeral.assign(e.begin(), e.end());
  if (auto s = noise.MixEE(); !s) return base::Fail(s.error());
  // A static key of the wrong length, encrypted as the right one would be.
  auto encryptedStatic =
      fault == HandshakeFault::kShortStatic
          ? noise.WritePayload(std::span(keys.serverStatic.pub).first(kShortStaticSize))
          : noise.WriteStatic();
  if (!encryptedStatic) return base::Fail(encryptedStatic.error());
  fields.encryptedStatic = std::move(*encryptedStatic);
  if (auto s = noise.MixES(); !s) return base::Fail(s.error());
  const auto now = static_cast<std::uint64_t>(base::systemClock().now().unix());
  auto chain = MakeCertChain(keys, fault, now);
  if (!chain) return base::Fail(chain.error());
  auto encryptedChain = noise.WritePayload(*chain);
  if (!encryptedChain) return base::Fail(encryptedChain.error());
  fields.encryptedPayload = std::move(*encryptedChain);
  AlterServerHello(fault, fields);

  corvane::proto::HandshakeMessage out;
  auto* sh = out.mutable_serverhello();
  sh->set_ephemeral(base::toText(fields.ephemeral));
  if (fields.encryptedStatic) sh->set_static_(base::toText(*fields.encryptedStatic));
  if (fields.encryptedPayload) sh->set_payload(base::toText(*fields.encryptedPayload));
  return base::toBytes(out.SerializeAsString());
}

// -> s, se, with the login payload; then the transport keys.
void ServerSession::onFinish(base::Bytes frame) {
  transcript_.AddHandshake(Direction::kFromClient, frame);
  corvane::proto::HandshakeMessage msg;
  if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) ||
      !msg.clientfinish().has_static_() || !msg.clientfinish().has_payload()) {
    return failHandshake(base::Errorf("sim: bad client finish"));
  }
  if (fault_ == HandshakeFault::kDropAfterFinish) {
    // A server refusing the login by ending the connection, before any answer.
    stage_ = Stage::kDead;
    return closeConnection(0);
  }
  NoiseResponder& noise = *responder_;
  auto clientStatic = noise.ReadStatic(base::asBytes(msg.clientfinish().static_()));
  if (!clientStatic) {
    return failHandshake(base::Error::Wrap(clientStatic.error(), "sim: client static"));
  }
  if (auto s = noise.MixSE(); !s) return failHandshake(s.error());
  auto payload = noise.ReadPayload(base::asBytes(msg.clientfinish().payload()));
  if (!payload) return failHandshake(base::Error::Wrap(payload.error(), "sim: client payload"));
  auto ciphers = noise.Split();
  if (!ciphers) return failHandshake(ciphers.error());
  ciphers_.emplace(std::move(*ciphers));
  responder_.reset();
  {
    std::lock_guard lock(mu_);
    clientStatic_.assign(clientStatic->begin(), clientStatic->end());
    clientPayload_ = std::move(*payload);
  }
  stage_ = Stage::kTransport;
  handshakeDone_.set();
}

void ServerSession::onTransport(base::Bytes frame) {
  auto plain = ciphers_->receive.DecryptWithAd({}, frame);
  if (!plain) {
    // The two sides are out of step; the service ends such a connection.
    transcript_.AddUndecrypted(std::move(frame));
    stage_ = Stage::kDead;
    return closeConnection(0);
  }
  // Comes before the next line, which moves the plaintext away.
  transcript_.AddTransport(Direction::kFromClient, frame, *plain);
  received_.try_send(std::move(*plain));
}

void ServerSession::failHandshake(base::Error err) {
  {
    std::lock_guard lock(mu_);
    // The first error wins; a later one is usually just its consequence.
    if (!handshakeError_) handshakeError_ = std::move(err);
  }
  stage_ = Stage::kDead;
  // Set on failure as well, so WaitHandshake wakes at once and returns the error.
  handshakeDone_.set();
  closeConnection(0);
}

void ServerSession::sendHandshakeFrame(base::Bytes payload) {
  base::Bytes framed;
  // Framed before it is recorded, so the transcript has no handshake message that was too large to
  // send.
  if (auto s = AppendFrame(framed, payload); !s) return failHandshake(s.error());
  transcript_.AddHandshake(Direction::kToClient, std::move(payload));
  write(std::move(framed), WsConnection::MessageType::kBinary, nullptr);
}

void ServerSession::sendEncrypted(const std::vector<base::Bytes>& payloads, const Framing& framing,
                                  const std::shared_ptr<Completion>& done) {
  if (!ciphers_) return done->finish(base::Failf("sim: no finished handshake on this connection"));
  if (closed_.isSet()) return done->finish(base::Failf("sim: connection ended"));
  base::Bytes stream;
  auto frameEnds = sealFrames(payloads, stream);
  if (!frameEnds) return done->finish(base::Fail(frameEnds.error()));
  const auto ends = MessageEnds(framing, *frameEnds, stream.size());
  if (ends.empty()) return done->finish({});
  std::size_t from = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (framing.interleaveText) {
      write(base::toBytes(kInterleavedText), WsConnection::MessageType::kText, nullptr);
    }
    WsConnection::WriteDone onWritten;
    if (i + 1 == ends.size()) onWritten = [done](base::Status s) { done->finish(std::move(s)); };
    write(base::Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                      stream.begin() + static_cast<std::ptrdiff_t>(ends[i])),
          WsConnection::MessageType::kBinary, std::move(onWritten));
    from = ends[i];
  }
}

base::Result<std::vector<std::size_t>> ServerSession::sealFrames(
    const std::vector<base::Bytes>& payloads, base::Bytes& stream) {
  // Sizes first: a frame refused halfway would leave the client's counter behind ours.
  for (const auto& p : payloads) {
    if (p.size() > kMaxFramePayload - kCipherTagSize) {
      return base::Fail(base::Wrapf(kErrFrameTooLarge, "{} ({} bytes of plaintext)",
                                    kErrFrameTooLarge, p.size()));
    }
  }
  std::vector<std::size_t> frameEnds;
  for (const auto& p : payloads) {
    auto ciphertext = ciphers_->send.EncryptWithAd({}, p);
    if (!ciphertext) return base::Fail(ciphertext.error());
    if (corruptNext_.exchange(false)) ciphertext->back() ^= 0x01;
    if (auto s = AppendFrame(stream, *ciphertext); !s) return base::Fail(s.error());
    transcript_.AddTransport(Direction::kToClient, std::move(*ciphertext), p);
    frameEnds.push_back(stream.size());
  }
  return frameEnds;
}

void ServerSession::write(base::Bytes message, WsConnection::MessageType type,
                          WsConnection::WriteDone done) {
  if (auto conn = conn_.lock()) return conn->Write(std::move(message), type, std::move(done));
  // With the connection gone the callback still has to run, or the waiting caller would sit out
  // the full timeout.
  if (done) done(base::Failf("sim: connection ended"));
}

// Does nothing when the connection is already gone.
void ServerSession::closeConnection(int code) {
  if (auto conn = conn_.lock()) conn->Close(code);
}

}  // namespace velkor::sim::wa
