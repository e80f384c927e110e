#include "sim/wa/testing/test_client.h"

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/bytes.h"
#include "base/chan.h"
#include "corvane/proto/handshake.pb.h"
#include "sim/wa/frame_codec.h"
#include "sim/wa/noise_responder.h"
#include "sim/wa/noise_symmetric.h"

namespace velkor::sim::wa::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class Client : public TestClient {
 public:
  Client() : ws_(ioc_) {}
  // The socket is closed on the I/O thread, which makes the pending read fail and ends the chain
  // of reads. Only with the work guard gone as well can run() return, so the guard must be dropped
  // before the join. After a failed connect there is no thread to join.
  ~Client() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  base::Status connect(TestClientOptions o) {
    try {
      tcp::resolver resolver(ioc_);
      asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(o.port)));
      // The decorator runs while handshake() builds the upgrade request, so it has to be set
      // before that call.
      ws_.set_option(websocket::stream_base::decorator([origin = o.origin](websocket::request_type& r) {
        r.set(beast::http::field::origin, origin);
        r.set(beast::http::field::cache_control, "no-cache");
        r.set(beast::http::field::pragma, "no-cache");
      }));
      ws_.binary(true);
      ws_.handshake(fmt::format("127.0.0.1:{}", o.port), "/ws/chat");
      if (auto s = noise(o); !s) return s;
    } catch (const std::exception& e) {
      return base::Failf("test client: {}", e.what());
    }
    // The first read is queued while this is still the only thread that touches the stream.
    readNext();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  base::Status Send(const Stanza& stanza) override {
    auto payload = encodeStanza(stanza);
    if (!payload) return base::Fail(payload.error());
    // Both are shared with the handler, because a Send that gives up after five seconds returns
    // while the handler may still run.
    auto done = std::make_shared<base::Event>();
    auto result = std::make_shared<base::Status>();
    // Encrypting on the I/O thread, next to the write, keeps the cipher's message counter in the
    // order in which frames reach the wire.
    asio::post(ioc_, [this, p = std::move(*payload), done, result] {
      auto ct = send_->EncryptWithAd({}, p);
      base::Bytes framed;
      if (ct) (void)AppendFrame(framed, *ct);
      beast::error_code ec;
      if (ct) ws_.write(asio::buffer(framed), ec);
      if (!ct) *result = base::Fail(ct.error());
      else if (ec) *result = base::Failf("test client: {}", ec.message());
      done->set();
    });
    if (!done->wait(base::Context::Background(), 5s)) return base::Failf("test client: send stuck");
    return *result;
  }

  base::Result<Stanza> Recv(std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lock(mu_);
      // Held stanzas arrived before whatever is still in the channel, so handing them out first
      // keeps the order of arrival.
      if (!held_.empty()) {
        Stanza s = std::move(held_.front());
        held_.pop_front();
        return s;
      }
    }
    return take(timeout);
  }

  base::Result<Stanza> Query(const Stanza& iq, std::chrono::nanoseconds timeout) override {
    if (auto s = Send(iq); !s) return base::Fail(s.error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The timeout covers the whole wait and not each stanza: with 2 s given and an unrelated
      // stanza after 0.5 s, the next take gets 1.5 s.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return base::Failf("test client: no answer to {}", iq.attr("id"));
      // This must be take and not Recv, which would hand back the stanza just put aside and go
      // round without reading the channel.
      auto s = take(left);
      if (!s) return s;
      if (s->attr("id") == iq.attr("id") && (s->tag == "iq")) return s;
      std::lock_guard lock(mu_);
      held_.push_back(std::move(*s));
    }
  }

  bool WaitClosed(std::chrono::nanoseconds timeout) override {
    return closed_.wait(base::Context::Background(), timeout);
  }

  void Drop() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
  }

 private:
  base::Result<Stanza> take(std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto s = received_.recv(ctx);
    cancel();
    if (s) return std::move(*s);
    // A failed recv has two causes; the read loop closes the channel when the connection ends,
    // which tells them apart.
    if (received_.closed()) return base::Failf("test client: connection ended");
    return base::Failf("test client: nothing received in time");
  }

  // Used during the handshake only. One WebSocket message may carry part of a frame or several, so
  // it reads until a frame is complete and keeps the surplus in pending_. A failed read throws,
  // and connect turns that into a Status.
  base::Result<base::Bytes> readFrame() {
    for (;;) {
      if (!pending_.empty()) {
        auto f = std::move(pending_.front());
        pending_.pop_front();
        return f;
      }
      beast::flat_buffer buf;
      ws_.read(buf);
      auto data = buf.cdata();
      for (auto& f : frames_.Feed({static_cast<const std::uint8_t*>(data.data()), data.size()})) {
        pending_.push_back(std::move(f));
      }
    }
  }

  // The initiator's side: -> e; <- e, ee, s, es; -> s, se.
  base::Status noise(const TestClientOptions& o) {
    auto s = o.noiseKey ? base::Result<CurveKeyPair>(*o.noiseKey) : NewCurveKeyPair();
    auto e = NewCurveKeyPair();
    if (!s || !e) return base::Failf("test client: no keys");
    SymmetricState state(base::asBytes(kNoiseProtocolName));
    state.MixHash(kConnectionHeader);
    state.MixHash(e->pub);
    corvane::proto::HandshakeMessage hello;
    hello.mutable_clienthello()->set_ephemeral(base::toText(e->pub));
    base::Bytes first(kConnectionHeader.begin(), kConnectionHeader.end());
    (void)AppendFrame(first, base::asBytes(hello.SerializeAsString()));
    ws_.write(asio::buffer(first));

    auto frame = readFrame();
    if (!frame) return base::Fail(frame.error());
    corvane::proto::HandshakeMessage answer;
    if (!answer.ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
      return base::Failf("test client: bad server hello");
    }
    const auto& sh = answer.serverhello();
    state.MixHash(base::asBytes(sh.ephemeral()));
    auto ee = X25519(e->priv, base::asBytes(sh.ephemeral()));
    if (!ee) return base::Fail(ee.error());
    if (auto st = state.MixKey(*ee); !st) return st;
    auto rs = state.DecryptAndHash(base::asBytes(sh.static_()));
    if (!rs) return base::Fail(rs.error());
    auto es = X25519(e->priv, *rs);
    if (!es) return base::Fail(es.error());
    if (auto st = state.MixKey(*es); !st) return st;
    if (auto cert = state.DecryptAndHash(base::asBytes(sh.payload())); !cert) {
      return base::Fail(cert.error());
    }
    auto encStatic = state.EncryptAndHash(s->pub);
    if (!encStatic) return base::Fail(encStatic.error());
    auto se = X25519(s->priv, base::asBytes(sh.ephemeral()));
    if (!se) return base::Fail(se.error());
    if (auto st = state.MixKey(*se); !st) return st;
    auto encPayload = state.EncryptAndHash(o.payload);
    if (!encPayload) return base::Fail(encPayload.error());
    corvane::proto::HandshakeMessage finish;
    finish.mutable_clientfinish()->set_static_(base::toText(*encStatic));
    finish.mutable_clientfinish()->set_payload(base::toText(*encPayload));
    base::Bytes last;
    (void)AppendFrame(last, base::asBytes(finish.SerializeAsString()));
    ws_.write(asio::buffer(last));
    auto keys = state.Split();
    if (!keys) return base::Fail(keys.error());
    send_.emplace(keys->first);
    receive_.emplace(keys->second);
    for (auto& f : pending_) deliver(std::move(f));
    pending_.clear();
    return {};
  }

  void deliver(base::Bytes frame) {
    auto plain = receive_->DecryptWithAd({}, frame);
    if (!plain) return;
    if (auto s = decodeStanza(*plain)) received_.try_send(std::move(*s));
  }

  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      // Any read error ends the loop, one caused by Drop included, and wakes those waiting in
      // WaitClosed.
      if (ec) {
        received_.close();
        closed_.set();
        return;
      }
      auto data = buf_.cdata();
      for (auto& f : frames_.Feed({static_cast<const std::uint8_t*>(data.data()), data.size()})) {
        deliver(std::move(f));
      }
      // The next read appends to this buffer, so bytes left in it would be fed to the frame reader
      // twice.
      buf_.consume(buf_.size());
      readNext();
    });
  }

  asio::io_context ioc_;
  // Keeps run() going after the reads have ended, so that a later Send still gets its handler run
  // and an error back instead of waiting out its five seconds.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  websocket::stream<tcp::socket> ws_;
  std::thread thread_;
  beast::flat_buffer buf_;
  FrameReader frames_;
  std::deque<base::Bytes> pending_;
  std::optional<CipherState> send_;
  std::optional<CipherState> receive_;
  base::Chan<Stanza> received_{4096};
  base::Event closed_;
  std::mutex mu_;
  std::deque<Stanza> held_;  // guarded by mu_
};

}  // namespace

base::Result<std::unique_ptr<TestClient>> TestClient::Connect(TestClientOptions options) {
  auto c = std::make_unique<Client>();
  if (auto s = c->connect(std::move(options)); !s) return base::Fail(s.error());
  return std::unique_ptr<TestClient>(std::move(c));
}

}  // namespace velkor::sim::wa::testing
