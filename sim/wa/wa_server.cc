#include "sim/wa/wa_server.h"

#include <fmt/format.h>

#include "base/mutex.h"

#include "sim/wa/cert_chain.h"
#include "sim/wa/server_session.h"
#include "sim/wa/test_ca.h"
#include "sim/wa/wa_service.h"
#include "sim/wa/ws_endpoint.h"

namespace velkor::sim::wa {

namespace {

constexpr std::string_view kPath = "/ws/chat";
// Accepted connections waiting for a test to take them.
constexpr std::size_t kSessionBacklog = 256;

class ServerImpl : public WaServer {
 public:
  ~ServerImpl() override {
    // The service stops first: its threads use the sessions, which need the endpoint's I/O
    // thread. Then the endpoint: its I/O thread is joined, so no session is made any more.
    service_->Stop();
    endpoint_.reset();
    // Releases the sessions that no test took.
    while (sessions_->try_recv()) {
    }
  }

  base::Status init(const ServerOptions& options) {
    origin_ = options.origin;
    service_->SetShortLinkHost(options.shortLinkHost);
    auto keys = NewCertKeys();
    if (!keys) return base::Fail(keys.error());
    state_->certKeys = *keys;
    EndpointOptions endpoint{.port = options.port, .path = std::string(kPath), .origin = origin_};
    // The media hosts always speak HTTPS, so the authority exists even for a plain ws endpoint.
    auto ca = makeTestCA();
    if (!ca) return base::Fail(ca.error());
    caPEM_ = ca->caPEM;
    if (options.tls) endpoint.tls = EndpointOptions::TlsIdentity{ca->certPEM, ca->keyPEM};
    // The media host starts before the endpoint, so it is already up when the first client
    // connects. It uses the same certificate as the endpoint, and one authority in the client's
    // configuration covers both.
    if (auto s = service_->StartMediaHost(
            {.origin = origin_, .certPEM = ca->certPEM, .keyPEM = ca->keyPEM});
        !s) {
      return s;
    }
    tls_ = options.tls;
    auto started = WsEndpoint::Start(
        std::move(endpoint),
        [state = std::shared_ptr<const ServerState>(state_), sessions = sessions_,
         dials = dials_, service = service_,
         autonomous = options.answering == Answering::kAutonomous](AcceptedConnection accepted) {
          // The index is this connection's place in DialTimes(): 0 for the first, 1 for the
          // second. The service gets the same number, so what it does can be matched to a dial
          // time.
          const int index = dials->add(std::chrono::steady_clock::now());
          auto session = std::make_shared<ServerSession>(state, std::move(accepted));
          // The session is queued in autonomous mode too, so a test can still get hold of one that
          // the service is serving.
          sessions->try_send(session);
          if (autonomous) service->Serve(session, index);
          return std::shared_ptr<WsHandler>(std::move(session));
        });
    if (!started) return base::Fail(started.error());
    endpoint_ = std::move(*started);
    return {};
  }

  corvane::ServiceConfig serviceConfig() const override {
    corvane::ServiceConfig c;
    c.NoiseRootKey = state_->certKeys.root.pub;
    c.NoiseRootSerial = state_->certKeys.rootSerial;
    c.WebSocketURL = fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port(), kPath);
    c.Origin = origin_;
    c.TrustedCAPEM = caPEM_;
    c.ShortLinkHost = service_->ShortLinkHost();
    return c;
  }
  std::uint16_t port() const override { return endpoint_->port(); }

  // The accept callback shares this state object, so a fault can be set while the endpoint is
  // running.
  void SetHandshakeFault(HandshakeFault fault) override { state_->fault = fault; }
  void RejectUpgrades(int status) override { endpoint_->RejectUpgrades(status); }

  base::Result<std::shared_ptr<Session>> NextSession(std::chrono::nanoseconds timeout) override {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto s = sessions_->recv(ctx);
    cancel();
    if (!s) return base::Failf("sim: no connection in time");
    return std::move(*s);
  }

  int RefusedConnections() const override { return endpoint_->RefusedConnections(); }

  std::vector<std::chrono::steady_clock::time_point> DialTimes() const override {
    return dials_->all();
  }
  WaService& service() override { return *service_; }

 private:
  // Accept times, written on the I/O thread and read by tests.
  class Dials {
   public:
    int add(std::chrono::steady_clock::time_point t) {
      base::MutexLock lock(mu_);
      times_.push_back(t);
      // Taken under the same lock as the push, so two connections cannot be given the same index.
      return static_cast<int>(times_.size()) - 1;
    }
    std::vector<std::chrono::steady_clock::time_point> all() const {
      base::MutexLock lock(mu_);
      return times_;
    }

   private:
    mutable base::Mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> times_ GUARDED_BY(mu_);
  };

  std::shared_ptr<Dials> dials_ = std::make_shared<Dials>();
  std::shared_ptr<WaService> service_ = std::make_shared<WaService>();
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  std::shared_ptr<base::Chan<std::shared_ptr<Session>>> sessions_ =
      std::make_shared<base::Chan<std::shared_ptr<Session>>>(kSessionBacklog);
  std::string origin_;
  bool tls_ = false;
  std::string caPEM_;
  std::unique_ptr<WsEndpoint> endpoint_;
};

}  // namespace

base::Status Session::SendStanza(const Stanza& stanza, const Framing& framing) {
  auto payload = encodeStanza(stanza);
  // A stanza that cannot be encoded fails here, before anything is sent.
  if (!payload) return base::Fail(payload.error());
  return Send({std::move(*payload)}, framing);
}

base::Result<base::Bytes> Session::SealStanza(const Stanza& stanza) {
  auto payload = encodeStanza(stanza);
  if (!payload) return base::Fail(payload.error());
  return Seal(*payload);
}

base::Result<Stanza> Session::RecvStanza(std::chrono::nanoseconds timeout) {
  auto frame = Recv(timeout);
  if (!frame) return base::Fail(frame.error());
  return decodeStanza(*frame);
}

base::Result<std::unique_ptr<WaServer>> WaServer::Start(ServerOptions options) {
  auto server = std::make_unique<ServerImpl>();
  // A server whose init failed is destroyed here, so callers only ever hold one with an endpoint,
  // which port() and RejectUpgrades rely on.
  if (auto s = server->init(options); !s) return base::Fail(s.error());
  return std::unique_ptr<WaServer>(std::move(server));
}

}  // namespace velkor::sim::wa
