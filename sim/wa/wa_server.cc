#include "sim/wa/wa_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/time.h"
#include "corvane/proto/handshake.pb.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/framing.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/socket/nonce.h"
#include "corvane/util/gcmutil.h"
#include "corvane/util/keys.h"
#include "corvane/util/xeddsa.h"
#include "sim/wa/test_ca.h"

namespace velkor::sim::wa {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
namespace cs = corvane::socket;
using corvane::keys::KeyPair;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/ws/chat";
constexpr auto kRequestTimeout = 10s;
// Larger than the client's limit, so that tests can send it an oversized message.
constexpr std::size_t kServerReadLimit = std::size_t{64} << 20;
constexpr auto kSendTimeout = 10s;

std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const std::uint8_t> bytesOf(const std::string& s) { return base::asBytes(s); }

// The long-term keys of the stand-in's certificate chain: made at start, never stored.
struct Roots {
  KeyPair root, otherRoot, intermediate, serverStatic, otherStatic;
  std::uint32_t rootSerial = 0;
  std::uint32_t intermediateSerial = 0;
  std::uint32_t leafSerial = 0;
};

base::Result<Roots> makeRoots() {
  Roots r;
  for (KeyPair* k : {&r.root, &r.otherRoot, &r.intermediate, &r.serverStatic, &r.otherStatic}) {
    auto pair = corvane::keys::NewKeyPair();
    if (!pair) return base::Fail(pair.error());
    *k = *pair;
  }
  // Serials from the root key's bytes: different for every run, never 0.
  r.rootSerial = (std::uint32_t{r.root.Pub[0]} << 8 | r.root.Pub[1]) + 1;
  r.intermediateSerial = r.rootSerial + 1000;
  r.leafSerial = r.intermediateSerial + 1000;
  return r;
}

// The encoded CertChain for the server static key, altered as `fault` asks.
base::Result<base::Bytes> makeCertChain(const Roots& r, HandshakeFault fault) {
  using Details = corvane::proto::CertChain::NoiseCertificate::Details;
  const auto now = static_cast<std::uint64_t>(base::systemClock().now().unix());
  Details inter;
  inter.set_serial(r.intermediateSerial);
  inter.set_issuerserial(fault == HandshakeFault::kWrongIssuerSerial ? r.rootSerial + 1
                                                                     : r.rootSerial);
  inter.set_key(str(r.intermediate.Pub));
  inter.set_notbefore(fault == HandshakeFault::kFutureIntermediate ? now + 3600 : now - 3600);
  inter.set_notafter(now + 30 * 86400);
  Details leaf;
  leaf.set_serial(r.leafSerial);
  leaf.set_issuerserial(r.intermediateSerial);
  leaf.set_key(str(fault == HandshakeFault::kLeafKeyMismatch ? r.otherStatic.Pub
                                                             : r.serverStatic.Pub));
  leaf.set_notbefore(now - 7200);
  leaf.set_notafter(fault == HandshakeFault::kExpiredLeaf ? now - 3600 : now + 86400);

  corvane::proto::CertChain chain;
  auto sign = [](corvane::proto::CertChain::NoiseCertificate* cert, const Details& d,
                 const corvane::keys::Key& by) -> base::Status {
    cert->set_details(d.SerializeAsString());
    auto sig = corvane::xeddsa::Sign(by, bytesOf(cert->details()));
    if (!sig) return base::Fail(sig.error());
    cert->set_signature(str(*sig));
    return {};
  };
  const auto& interSigner =
      fault == HandshakeFault::kWrongRoot ? r.otherRoot.Priv : r.root.Priv;
  if (auto s = sign(chain.mutable_intermediate(), inter, interSigner); !s) return base::Fail(s.error());
  if (auto s = sign(chain.mutable_leaf(), leaf, r.intermediate.Priv); !s) return base::Fail(s.error());
  if (fault == HandshakeFault::kBadIntermediateSig) {
    (*chain.mutable_intermediate()->mutable_signature())[5] ^= 0x40;
  }
  if (fault == HandshakeFault::kShortLeafSig) chain.mutable_leaf()->mutable_signature()->pop_back();
  return base::toBytes(chain.SerializeAsString());
}

// One operation the calling thread waits for.
struct Completion {
  base::Event done;
  std::mutex mu;
  std::optional<base::Error> err;  // guarded by mu
  void finish(std::optional<base::Error> e) {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
    }
    done.set();
  }
};

base::Status waitCompletion(Completion& c, std::chrono::nanoseconds timeout) {
  if (!c.done.wait(base::Context::Background(), timeout)) {
    return base::Failf("sim: write did not complete in time");
  }
  std::lock_guard lock(c.mu);
  if (c.err) return base::Fail(*c.err);
  return {};
}

class ServerImpl;

// What every connection shares with the server.
struct Shared {
  net::io_context* ioc = nullptr;  // owned by the server, which outlives its sessions
  std::atomic<bool> stopped{false};
  std::string origin;
  Roots roots;
  std::mutex mu;
  HandshakeFault fault = HandshakeFault::kNone;  // guarded by mu
  int rejectStatus = 0;                          // guarded by mu
  std::atomic<int> refused{0};
  base::Chan<std::shared_ptr<Session>> sessions{256};
};

// The connection-independent part of a session; the stream type lives in ConnImpl.
class ConnBase : public Session, public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Status WaitHandshake(std::chrono::nanoseconds timeout) override {
    base::select({&handshakeDone_, &closed_}, timeout);
    std::lock_guard lock(mu_);
    if (handshakeDone_.isSet() && !handshakeError_) return {};
    if (handshakeError_) return base::Fail(*handshakeError_);
    if (closed_.isSet()) return base::Failf("sim: connection ended before the handshake finished");
    return base::Failf("sim: handshake did not finish in time");
  }
  base::Bytes ClientPayload() const override {
    std::lock_guard lock(mu_);
    return clientPayload_;
  }
  base::Bytes ClientStatic() const override {
    std::lock_guard lock(mu_);
    return clientStatic_;
  }
  std::vector<std::pair<std::string, std::string>> UpgradeHeaders() const override {
    std::lock_guard lock(mu_);
    return headers_;
  }

  base::Result<base::Bytes> Recv(std::chrono::nanoseconds timeout) override {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto frame = received_.recv(ctx);
    cancel();
    if (frame) return std::move(*frame);
    if (received_.closed()) return base::Failf("sim: connection ended");
    return base::Failf("sim: no frame from the client in time");
  }

  base::Status Send(const std::vector<base::Bytes>& payloads, const Framing& framing) override {
    auto done = std::make_shared<Completion>();
    if (!post([self = shared_from_this(), payloads, framing, done] {
          self->sendEncrypted(payloads, framing, done);
        })) {
      return base::Failf("sim: server stopped");
    }
    return waitCompletion(*done, kSendTimeout);
  }

  base::Status SendRaw(base::Bytes message, bool text) override {
    auto done = std::make_shared<Completion>();
    if (!post([self = shared_from_this(), m = std::move(message), text, done]() mutable {
          self->queueWrite(std::move(m), text, done);
        })) {
      return base::Failf("sim: server stopped");
    }
    return waitCompletion(*done, kSendTimeout);
  }

  void CorruptNextFrame() override { corruptNext_ = true; }

  void Close(int code) override {
    post([self = shared_from_this(), code] { self->closeOnIO(code); });
  }

  std::optional<int> WaitClosed(std::chrono::nanoseconds timeout) override {
    if (!closed_.wait(base::Context::Background(), timeout)) return std::nullopt;
    return closeCode_.load();
  }

  std::vector<TranscriptEntry> Transcript() const override {
    std::lock_guard lock(mu_);
    return transcript_;
  }

  std::vector<StanzaTranscriptEntry> StanzaTranscript() const override {
    std::lock_guard lock(mu_);
    return stanzas_;
  }

  // I/O thread only.
  virtual void forceClose() = 0;

 protected:
  enum class State { kHello, kFinish, kTransport, kDead };

  bool post(std::function<void()> fn) {
    if (shared_->stopped.load()) return false;
    net::post(*shared_->ioc, std::move(fn));
    return true;
  }

  virtual void queueWrite(base::Bytes message, bool text, std::shared_ptr<Completion> done) = 0;
  virtual void closeOnIO(int code) = 0;

  void record(Direction dir, bool handshake, base::Bytes wire, base::Bytes plain = {}) {
    std::optional<StanzaTranscriptEntry> decoded;
    if (!handshake) {
      // Decoded before the lock is taken: the transcript readers need not wait for it.
      auto stanza = decodeStanza(plain);
      if (stanza) decoded = StanzaTranscriptEntry{dir, std::move(*stanza), {}};
      else decoded = StanzaTranscriptEntry{dir, std::nullopt, stanza.error().text()};
    }
    std::lock_guard lock(mu_);
    transcript_.push_back({dir, handshake, std::move(wire), std::move(plain)});
    if (decoded) stanzas_.push_back(std::move(*decoded));
  }

  // A client frame that did not decrypt: there is no payload to decode.
  void recordUndecrypted(base::Bytes wire) {
    std::lock_guard lock(mu_);
    transcript_.push_back({Direction::kFromClient, false, std::move(wire), {}});
    stanzas_.push_back({Direction::kFromClient, std::nullopt, "frame did not decrypt"});
  }

  void failHandshake(base::Error err) {
    {
      std::lock_guard lock(mu_);
      if (!handshakeError_) handshakeError_ = std::move(err);
    }
    state_ = State::kDead;
    handshakeDone_.set();
    closeOnIO(0);
  }

  void markClosed(int code) {
    closeCode_ = code;
    received_.close();
    closed_.set();
  }

  // One binary message from the client (connection header already checked).
  void onMessage(std::span<const std::uint8_t> data) {
    for (auto& frame : assembler_.Feed(data)) {
      if (state_ == State::kDead) return;
      onFrame(std::move(frame));
    }
  }

  void onFrame(base::Bytes frame) {
    switch (state_) {
      case State::kHello: return onHello(std::move(frame));
      case State::kFinish: return onFinish(std::move(frame));
      case State::kTransport: return onTransport(std::move(frame));
      case State::kDead: return;
    }
  }

  // The responder's half of XX: <- e; -> e, ee, s, es (+ certificate chain).
  void onHello(base::Bytes frame) {
    record(Direction::kFromClient, true, frame);
    corvane::proto::HandshakeMessage msg;
    if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) ||
        msg.clienthello().ephemeral().size() != corvane::keys::kKeySize) {
      return failHandshake(base::Errorf("sim: bad client hello"));
    }
    HandshakeFault fault;
    {
      std::lock_guard lock(shared_->mu);
      fault = shared_->fault;
    }
    switch (fault) {
      case HandshakeFault::kSilence:
        state_ = State::kDead;
        return;
      case HandshakeFault::kClose:
        state_ = State::kDead;
        return closeOnIO(1000);
      case HandshakeFault::kDrop:
        state_ = State::kDead;
        return closeOnIO(0);
      case HandshakeFault::kGarbage:
        state_ = State::kDead;
        return sendHandshakeFrame(base::Bytes{0xff, 0xff, 0xff, 0x07});
      default:
        break;
    }
    const auto clientEphemeral = bytesOf(msg.clienthello().ephemeral());
    clientEphemeral_.assign(clientEphemeral.begin(), clientEphemeral.end());
    const Roots& roots = shared_->roots;
    auto ephemeral = corvane::keys::NewKeyPair();
    if (!ephemeral) return failHandshake(ephemeral.error());
    ephemeral_ = *ephemeral;

    auto step = [&]() -> base::Result<corvane::proto::HandshakeMessage> {
      if (auto s = hs_.Start(cs::kNoiseStartPattern, cs::kConnectionHeader); !s) return base::Fail(s.error());
      hs_.Authenticate(clientEphemeral);
      hs_.Authenticate(ephemeral_.Pub);
      if (auto s = hs_.MixSharedSecretIntoKey(ephemeral_.Priv, clientEphemeral); !s) return base::Fail(s.error());
      std::span<const std::uint8_t> staticPlain = roots.serverStatic.Pub;
      if (fault == HandshakeFault::kShortStatic) staticPlain = staticPlain.first(31);
      auto encStatic = hs_.Encrypt(staticPlain);
      if (!encStatic) return base::Fail(encStatic.error());
      if (fault == HandshakeFault::kCorruptStatic) encStatic->front() ^= 0x01;
      if (auto s = hs_.MixSharedSecretIntoKey(roots.serverStatic.Priv, clientEphemeral); !s) return base::Fail(s.error());
      auto chain = makeCertChain(roots, fault);
      if (!chain) return base::Fail(chain.error());
      auto encChain = hs_.Encrypt(*chain);
      if (!encChain) return base::Fail(encChain.error());

      corvane::proto::HandshakeMessage out;
      auto* sh = out.mutable_serverhello();
      auto eph = str(ephemeral_.Pub);
      if (fault == HandshakeFault::kShortEphemeral) eph.pop_back();
      sh->set_ephemeral(eph);
      if (fault != HandshakeFault::kMissingStatic) sh->set_static_(str(*encStatic));
      if (fault != HandshakeFault::kMissingPayload) sh->set_payload(str(*encChain));
      return out;
    };
    auto out = step();
    if (!out) return failHandshake(out.error());
    state_ = State::kFinish;
    sendHandshakeFrame(base::toBytes(out->SerializeAsString()));
  }

  // <- s, se (+ login payload); then the transport keys.
  void onFinish(base::Bytes frame) {
    record(Direction::kFromClient, true, frame);
    corvane::proto::HandshakeMessage msg;
    if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) ||
        !msg.clientfinish().has_static_() || !msg.clientfinish().has_payload()) {
      return failHandshake(base::Errorf("sim: bad client finish"));
    }
    auto clientStatic = hs_.Decrypt(bytesOf(msg.clientfinish().static_()));
    if (!clientStatic) return failHandshake(base::Error::Wrap(clientStatic.error(), "sim: client static"));
    if (auto s = hs_.MixSharedSecretIntoKey(ephemeral_.Priv, *clientStatic); !s) {
      return failHandshake(s.error());
    }
    auto payload = hs_.Decrypt(bytesOf(msg.clientfinish().payload()));
    if (!payload) return failHandshake(base::Error::Wrap(payload.error(), "sim: client payload"));
    auto keys = hs_.Split();
    if (!keys) return failHandshake(keys.error());
    readKey_.emplace(std::move(keys->first));
    writeKey_.emplace(std::move(keys->second));
    {
      std::lock_guard lock(mu_);
      clientStatic_ = std::move(*clientStatic);
      clientPayload_ = std::move(*payload);
    }
    state_ = State::kTransport;
    handshakeDone_.set();
  }

  void onTransport(base::Bytes frame) {
    auto nonce = readCounter_.Next();
    auto plain = nonce ? readKey_->Open(*nonce, frame, {}) : base::Fail(cs::kErrNonceExhausted);
    if (!plain) {
      // A client frame that does not open means the two sides are out of step; the service
      // would end the connection.
      recordUndecrypted(std::move(frame));
      return closeOnIO(0);
    }
    record(Direction::kFromClient, false, frame, *plain);
    received_.try_send(std::move(*plain));
  }

  void sendHandshakeFrame(base::Bytes payload) {
    record(Direction::kToClient, true, payload);
    auto framed = cs::EncodeFrame({}, payload);
    if (framed) queueWrite(std::move(*framed), false, nullptr);
  }

  void sendEncrypted(const std::vector<base::Bytes>& payloads, const Framing& framing,
                     const std::shared_ptr<Completion>& done) {
    if (state_ != State::kTransport) {
      return done->finish(base::Errorf("sim: no finished handshake on this connection"));
    }
    base::Bytes stream;
    std::vector<std::size_t> frameEnds;
    for (const auto& p : payloads) {
      auto nonce = writeCounter_.Next();
      if (!nonce) return done->finish(cs::kErrNonceExhausted);
      auto ciphertext = writeKey_->Seal(*nonce, p, {});
      if (!ciphertext) return done->finish(ciphertext.error());
      if (corruptNext_.exchange(false)) ciphertext->back() ^= 0x01;
      record(Direction::kToClient, false, *ciphertext, p);
      auto framed = cs::EncodeFrame({}, *ciphertext);
      if (!framed) return done->finish(framed.error());
      stream.insert(stream.end(), framed->begin(), framed->end());
      frameEnds.push_back(stream.size());
    }
    std::vector<std::size_t> ends;
    switch (framing.mode) {
      case Framing::Mode::kFramePerMessage: ends = frameEnds; break;
      case Framing::Mode::kOneMessage: ends = {stream.size()}; break;
      case Framing::Mode::kChunks:
        for (std::size_t at = std::max<std::size_t>(framing.chunk, 1); at < stream.size();
             at += std::max<std::size_t>(framing.chunk, 1)) {
          ends.push_back(at);
        }
        ends.push_back(stream.size());
        break;
      case Framing::Mode::kSplitAt:
        for (auto at : framing.splitAt) {
          if (at > 0 && at < stream.size()) ends.push_back(at);
        }
        ends.push_back(stream.size());
        break;
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::size_t from = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (framing.interleaveText) queueWrite(base::toBytes("{\"noise\":true}"), true, nullptr);
      const bool last = i + 1 == ends.size();
      queueWrite(base::Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                             stream.begin() + static_cast<std::ptrdiff_t>(ends[i])),
                 false, last ? done : nullptr);
      from = ends[i];
    }
    if (ends.empty()) done->finish(std::nullopt);
  }

  std::shared_ptr<Shared> shared_;

  mutable std::mutex mu_;
  base::Bytes clientPayload_;                              // guarded by mu_
  base::Bytes clientStatic_;                               // guarded by mu_
  std::vector<std::pair<std::string, std::string>> headers_;  // guarded by mu_
  std::vector<TranscriptEntry> transcript_;                // guarded by mu_
  std::vector<StanzaTranscriptEntry> stanzas_;             // guarded by mu_
  std::optional<base::Error> handshakeError_;              // guarded by mu_

  base::Event handshakeDone_;
  base::Event closed_;
  std::atomic<int> closeCode_{0};
  std::atomic<bool> corruptNext_{false};
  base::Chan<base::Bytes> received_{4096};

  // I/O thread only.
  State state_ = State::kHello;
  cs::FrameAssembler assembler_;
  cs::NoiseHandshake hs_;
  KeyPair ephemeral_;
  base::Bytes clientEphemeral_;
  std::optional<corvane::gcmutil::Cipher> readKey_, writeKey_;
  cs::NonceCounter readCounter_, writeCounter_;
};

template <class Stream>
class ConnImpl : public ConnBase {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

  template <class... Args>
  ConnImpl(std::shared_ptr<Shared> shared, Args&&... args)
      : ConnBase(std::move(shared)), ws_(std::forward<Args>(args)...) {}

  void start() {
    beast::get_lowest_layer(ws_).expires_after(kRequestTimeout);
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = self()](const beast::error_code& ec) {
                                         if (ec) return self->refuse();
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void forceClose() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  struct PendingWrite {
    base::Bytes message;
    bool text;
    std::shared_ptr<Completion> done;
  };

  std::shared_ptr<ConnImpl> self() { return std::static_pointer_cast<ConnImpl>(shared_from_this()); }

  void refuse() {
    shared_->refused.fetch_add(1);
    forceClose();
    markClosed(0);
  }

  void readRequest() {
    http::async_read(ws_.next_layer(), buf_, req_,
                     [self = self()](const beast::error_code& ec, std::size_t) {
                       if (ec) return self->refuse();
                       self->onRequest();
                     });
  }

  void onRequest() {
    {
      std::lock_guard lock(mu_);
      for (const auto& field : req_) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        headers_.emplace_back(std::move(name), std::string(field.value()));
      }
    }
    int status;
    {
      std::lock_guard lock(shared_->mu);
      status = shared_->rejectStatus;
    }
    if (status == 0) {
      if (req_.target() != kPath) {
        status = 404;
      } else if (!websocket::is_upgrade(req_)) {
        status = 400;
      } else if (req_[http::field::origin] != shared_->origin ||
                 req_[http::field::cache_control] != "no-cache" ||
                 req_[http::field::pragma] != "no-cache") {
        status = 403;
      }
    }
    if (status != 0) {
      res_.result(static_cast<unsigned>(status));
      res_.version(11);
      res_.keep_alive(false);
      res_.body() = "refused by velkor-sim";
      res_.prepare_payload();
      http::async_write(ws_.next_layer(), res_,
                        [self = self()](const beast::error_code&, std::size_t) { self->refuse(); });
      return;
    }
    beast::get_lowest_layer(ws_).expires_never();
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws_.set_option(pmd);
    ws_.read_message_max(kServerReadLimit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kRequestTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.async_accept(req_, [self = self()](const beast::error_code& ec) {
      if (ec) return self->refuse();
      self->shared_->sessions.try_send(self);
      self->read();
    });
  }

  void read() {
    ws_.async_read(buf_, [self = self()](const beast::error_code& ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      int code = 0;
      if (ec == websocket::error::closed) code = ws_.reason().code;
      forceClose();
      if (state_ != State::kTransport && state_ != State::kDead) {
        std::lock_guard lock(mu_);
        if (!handshakeError_) handshakeError_ = base::Errorf("sim: connection ended: {}", ec.message());
      }
      markClosed(code);
      return;
    }
    const auto data = buf_.cdata();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    if (ws_.got_text()) {
      buf_.consume(buf_.size());
      return read();
    }
    if (!sawHeader_) {
      // The connection header comes whole in front of the first frame; anything else is not
      // our client.
      if (bytes.size() < cs::kConnectionHeader.size() ||
          !std::equal(cs::kConnectionHeader.begin(), cs::kConnectionHeader.end(), bytes.begin())) {
        buf_.consume(buf_.size());
        shared_->refused.fetch_add(1);
        {
          std::lock_guard lock(mu_);
          handshakeError_ = base::Errorf("sim: wrong connection header");
        }
        forceClose();
        markClosed(0);
        return;
      }
      sawHeader_ = true;
      bytes = bytes.subspan(cs::kConnectionHeader.size());
    }
    onMessage(bytes);
    buf_.consume(buf_.size());
    if (!shared_->stopped.load()) read();
  }

  void queueWrite(base::Bytes message, bool text, std::shared_ptr<Completion> done) override {
    writes_.push_back({std::move(message), text, std::move(done)});
    if (writes_.size() == 1) writeNext();
  }

  void writeNext() {
    ws_.text(writes_.front().text);
    ws_.async_write(net::buffer(writes_.front().message),
                    [self = self()](const beast::error_code& ec, std::size_t) {
                      auto done = std::move(self->writes_.front().done);
                      self->writes_.pop_front();
                      if (done) {
                        if (ec) done->finish(base::Errorf("sim: write failed: {}", ec.message()));
                        else done->finish(std::nullopt);
                      }
                      if (!self->writes_.empty()) self->writeNext();
                    });
  }

  void closeOnIO(int code) override {
    if (code >= 1000) {
      ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                      [self = self()](const beast::error_code&) { self->forceClose(); });
    } else {
      forceClose();
    }
  }

  Stream ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::deque<PendingWrite> writes_;
  bool sawHeader_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class ServerImpl : public WaServer {
 public:
  ~ServerImpl() override {
    shared_->stopped = true;
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& weak : conns_) {
        if (auto c = weak.lock()) c->forceClose();
      }
      // What is still pending (the library's timers) is dropped with the I/O context.
      ioc_.stop();
    });
    work_.reset();
    if (io_.joinable()) io_.join();
    // Sessions the tests did not take hold their connection alive; release them.
    while (shared_->sessions.try_recv()) {
    }
  }

  base::Status init(const ServerOptions& options) {
    shared_->origin = options.origin;
    auto roots = makeRoots();
    if (!roots) return base::Fail(roots.error());
    shared_->roots = *roots;
    tls_ = options.tls;
    if (tls_) {
      auto ca = makeTestCA();
      if (!ca) return base::Fail(ca.error());
      caPEM_ = ca->caPEM;
      beast::error_code ec;
      sslCtx_.use_certificate_chain(net::buffer(ca->certPEM), ec);
      if (!ec) sslCtx_.use_private_key(net::buffer(ca->keyPEM), ssl::context::pem, ec);
      if (ec) return base::Failf("sim: TLS setup failed: {}", ec.message());
    }
    beast::error_code ec;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Failf("sim: cannot listen: {}", ec.message());
    port_ = acceptor_.local_endpoint().port();
    accept();
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  corvane::ServiceConfig serviceConfig() const override {
    corvane::ServiceConfig c;
    c.NoiseRootKey = shared_->roots.root.Pub;
    c.NoiseRootSerial = shared_->roots.rootSerial;
    c.WebSocketURL = fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, kPath);
    c.Origin = shared_->origin;
    c.TrustedCAPEM = caPEM_;
    return c;
  }
  std::uint16_t port() const override { return port_; }

  void SetHandshakeFault(HandshakeFault fault) override {
    std::lock_guard lock(shared_->mu);
    shared_->fault = fault;
  }
  void RejectUpgrades(int status) override {
    std::lock_guard lock(shared_->mu);
    shared_->rejectStatus = status;
  }

  base::Result<std::shared_ptr<Session>> NextSession(std::chrono::nanoseconds timeout) override {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto s = shared_->sessions.recv(ctx);
    cancel();
    if (!s) return base::Failf("sim: no connection in time");
    return std::move(*s);
  }

  int RefusedConnections() const override { return shared_->refused.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec || shared_->stopped.load()) return;
      std::erase_if(conns_, [](const auto& w) { return w.expired(); });
      if (tls_) {
        auto c = std::make_shared<ConnImpl<TLSStream>>(shared_, std::move(socket), sslCtx_);
        conns_.push_back(c);
        c->start();
      } else {
        auto c = std::make_shared<ConnImpl<PlainStream>>(shared_, std::move(socket));
        conns_.push_back(c);
        c->start();
      }
      accept();
    });
  }

  // Declared first: destroyed last, after everything that runs on it.
  ssl::context sslCtx_{ssl::context::tls_server};
  net::io_context ioc_{1};
  std::shared_ptr<Shared> shared_ = [this] {
    auto s = std::make_shared<Shared>();
    s->ioc = &ioc_;
    return s;
  }();
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  tcp::acceptor acceptor_{ioc_};
  bool tls_ = false;
  std::string caPEM_;
  std::uint16_t port_ = 0;
  std::vector<std::weak_ptr<ConnBase>> conns_;  // I/O thread only
  std::thread io_;
};

}  // namespace

base::Status Session::SendStanza(const Stanza& stanza, const Framing& framing) {
  auto payload = encodeStanza(stanza);
  if (!payload) return base::Fail(payload.error());
  return Send({std::move(*payload)}, framing);
}

base::Result<Stanza> Session::RecvStanza(std::chrono::nanoseconds timeout) {
  auto frame = Recv(timeout);
  if (!frame) return base::Fail(frame.error());
  return decodeStanza(*frame);
}

base::Result<std::unique_ptr<WaServer>> WaServer::Start(ServerOptions options) {
  auto server = std::make_unique<ServerImpl>();
  if (auto s = server->init(options); !s) return base::Fail(s.error());
  return std::unique_ptr<WaServer>(std::move(server));
}

}  // namespace velkor::sim::wa
