#include "corvane/testing/fake_service.h"

#include "base/bytes.h"
#include "base/time.h"
#include "corvane/binary/attrs.h"
#include "corvane/binary/decoder.h"
#include "corvane/binary/encoder.h"
#include "corvane/proto/handshake.pb.h"
#include "corvane/signal/xeddsa.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/types/jid.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// How long the service waits for each handshake message of the client (real time).
constexpr auto kHandshakeWait = 5s;
constexpr std::uint32_t kRootSerial = 7;

base::Context bg() { return base::Context::Background(); }

// The service's certificates: an intermediate signed by `root`, and a leaf for `serverStatic`
// signed by the intermediate, both valid from a day before to a day after the machine's clock
// (the handshake checks them against it).
std::string certChain(const keys::KeyPair& root, const keys::KeyPair& intermediate,
                      const keys::KeyPair& serverStatic) {
  using Certificate = proto::CertChain::NoiseCertificate;
  const std::int64_t now = base::systemClock().now().unix();
  auto details = [&](std::uint32_t serial, std::uint32_t issuer, const keys::Key& key) {
    Certificate::Details d;
    d.set_serial(serial);
    d.set_issuerserial(issuer);
    d.set_key(base::toText(key));
    d.set_notbefore(static_cast<std::uint64_t>(now - 86400));
    d.set_notafter(static_cast<std::uint64_t>(now + 86400));
    return d.SerializeAsString();
  };
  auto sign = [](Certificate* cert, std::string details, const keys::Key& by) {
    // Signing with a key NewKeyPair made does not fail; an empty signature would show in the
    // client's handshake error.
    if (auto sig = xeddsa::Sign(by, base::asBytes(details))) cert->set_signature(base::toText(*sig));
    cert->set_details(std::move(details));
  };
  proto::CertChain chain;
  sign(chain.mutable_intermediate(), details(100, kRootSerial, intermediate.Pub), root.Priv);
  sign(chain.mutable_leaf(), details(200, 100, serverStatic.Pub), intermediate.Priv);
  return chain.SerializeAsString();
}

base::Result<proto::HandshakeMessage> readMessage(socket::FrameConn& conn) {
  auto [ctx, cancel] = base::Context::WithTimeout(bg(), kHandshakeWait);
  auto frame = conn.Frames().recv(ctx);
  cancel();
  if (!frame) return base::Failf("no handshake message from the client");
  proto::HandshakeMessage msg;
  if (!msg.ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
    return base::Failf("undecodable handshake message from the client");
  }
  return msg;
}

}  // namespace

const base::Error FakeService::kErrRefused =
    base::Error::Sentinel("connection refused by the test service");
const base::Error FakeService::kErrNoDial = base::Error::Sentinel("the client did not dial");

// ---- ServiceConn ----

ServiceConn::~ServiceConn() {
  // The socket first: its tasks call into this connection.
  if (noise_) noise_->Stop(socket::Disconnect::kYes, socket::KeepCallback::kNo);
  noise_.reset();
  if (conn_) conn_->Close(0);
}

base::Status ServiceConn::Send(const Node& node) {
  auto data = Marshal(node);
  if (!data) return base::Fail(data.error());
  return noise_->SendFrame(bg(), *data);
}

std::optional<Node> ServiceConn::Next(std::chrono::nanoseconds wait) {
  auto [ctx, cancel] = base::Context::WithTimeout(bg(), wait);
  for (;;) {
    if (auto node = stanzas_.try_recv()) {
      cancel();
      return node;
    }
    if (ended_.isSet() || ctx.done()) {
      cancel();
      return std::nullopt;
    }
    base::select({&stanzas_, &ended_, ctx.waitable()});
  }
}

base::Status ServiceConn::Answer(const Node& request, std::optional<int> errorCode) {
  Node answer{.Tag = "iq",
              .Attrs = {{"id", request.AttrGetter().OptionalString("id")},
                        {"type", std::string(errorCode ? "error" : "result")},
                        {"from", NewJID("", DefaultUserServer)}}};
  if (errorCode) {
    answer.Content = std::vector<Node>{
        Node{.Tag = "error", .Attrs = {{"code", std::to_string(*errorCode)}}}};
  }
  return Send(answer);
}

void ServiceConn::Close() {
  if (noise_) noise_->Stop(socket::Disconnect::kNo, socket::KeepCallback::kNo);
  conn_->Close(0);
  ended_.set();
}

bool ServiceConn::WaitEnded(std::chrono::nanoseconds wait) {
  auto [ctx, cancel] = base::Context::WithTimeout(bg(), wait);
  while (!ended_.isSet() && !ctx.done()) base::select({&ended_, ctx.waitable()});
  cancel();
  return ended_.isSet();
}

// ---- FakeService ----

FakeService::FakeService()
    : root_(*keys::NewKeyPair()),
      intermediate_(*keys::NewKeyPair()),
      static_(*keys::NewKeyPair()),
      certChain_(certChain(root_, intermediate_, static_)) {}

FakeService::~FakeService() {
  dialled_.close();
  while (auto conn = dialled_.try_recv()) (*conn)->Close(0);
}

ServiceConfig FakeService::Service() const {
  ServiceConfig config;
  config.NoiseRootKey = root_.Pub;
  config.NoiseRootSerial = kRootSerial;
  return config;
}

std::function<base::Result<std::shared_ptr<socket::FrameConn>>(const base::Context&)>
FakeService::Dialer() {
  return [this](const base::Context&) -> base::Result<std::shared_ptr<socket::FrameConn>> {
    ++dials_;
    if (refuse_) return base::Fail(kErrRefused);
    auto [client, server] = MemoryConn::Pair(
        base::Bytes(socket::kConnectionHeader.begin(), socket::kConnectionHeader.end()));
    if (!dialled_.try_send(server)) return base::Fail(kErrRefused);
    return std::shared_ptr<socket::FrameConn>(client);
  };
}

base::Result<std::unique_ptr<ServiceConn>> FakeService::Accept(std::chrono::nanoseconds wait) {
  auto [ctx, cancel] = base::Context::WithTimeout(bg(), wait);
  auto conn = dialled_.recv(ctx);
  cancel();
  if (!conn) return base::Fail(kErrNoDial);
  return respond(std::move(*conn));
}

// The responder's half of the XX pattern the client runs (socket/handshake.cc), message by
// message, mixing in the same order.
base::Result<std::unique_ptr<ServiceConn>> FakeService::respond(std::shared_ptr<MemoryConn> conn) {
  std::unique_ptr<ServiceConn> out(new ServiceConn());
  out->conn_ = conn;
  socket::NoiseHandshake nh;
  if (auto st = nh.Start(socket::kNoiseStartPattern, socket::kConnectionHeader); !st) {
    return base::Fail(st.error());
  }
  auto hello = readMessage(*conn);
  if (!hello) return base::Fail(hello.error());
  const auto clientEphemeral = base::asBytes(hello->clienthello().ephemeral());
  if (clientEphemeral.size() != keys::kKeySize) return base::Failf("bad client ephemeral");
  nh.Authenticate(clientEphemeral);

  auto ephemeral = keys::NewKeyPair();
  if (!ephemeral) return base::Fail(ephemeral.error());
  nh.Authenticate(ephemeral->Pub);
  if (auto st = nh.MixSharedSecretIntoKey(ephemeral->Priv, clientEphemeral); !st) {
    return base::Fail(st.error());
  }
  auto encryptedStatic = nh.Encrypt(static_.Pub);
  if (!encryptedStatic) return base::Fail(encryptedStatic.error());
  if (auto st = nh.MixSharedSecretIntoKey(static_.Priv, clientEphemeral); !st) {
    return base::Fail(st.error());
  }
  auto encryptedCert = nh.Encrypt(base::asBytes(certChain_));
  if (!encryptedCert) return base::Fail(encryptedCert.error());
  proto::HandshakeMessage serverHello;
  serverHello.mutable_serverhello()->set_ephemeral(base::toText(ephemeral->Pub));
  serverHello.mutable_serverhello()->set_static_(base::toText(*encryptedStatic));
  serverHello.mutable_serverhello()->set_payload(base::toText(*encryptedCert));
  if (auto st = conn->SendFrame(bg(), base::asBytes(serverHello.SerializeAsString())); !st) {
    return base::Fail(st.error());
  }

  auto finish = readMessage(*conn);
  if (!finish) return base::Fail(finish.error());
  auto clientStatic = nh.Decrypt(base::asBytes(finish->clientfinish().static_()));
  if (!clientStatic) return base::Fail(clientStatic.error());
  if (auto st = nh.MixSharedSecretIntoKey(ephemeral->Priv, *clientStatic); !st) {
    return base::Fail(st.error());
  }
  auto payload = nh.Decrypt(base::asBytes(finish->clientfinish().payload()));
  if (!payload) return base::Fail(payload.error());
  out->payload_ = std::move(*payload);

  ServiceConn* raw = out.get();
  auto noise = nh.Finish(
      conn,
      [raw](const base::Context&, base::Bytes frame) {
        auto unpacked = Unpack(frame);
        auto node = unpacked ? Unmarshal(unpacked->data())
                             : base::Result<Node>(base::Fail(unpacked.error()));
        if (!node) {
          ++raw->undecodable_;
          return;
        }
        raw->stanzas_.try_send(std::move(*node));
      },
      [raw](const base::Context&, socket::NoiseSocket&, bool) { raw->ended_.set(); },
      socket::NoiseRole::kResponder);
  if (!noise) return base::Fail(noise.error());
  out->noise_ = std::move(*noise);
  return out;
}

}  // namespace corvane::testing
