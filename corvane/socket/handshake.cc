#include "corvane/socket/handshake.h"

#include <string>

#include "base/bytes.h"
#include "corvane/proto/handshake.pb.h"
#include "corvane/socket/noise_handshake.h"
#include "corvane/socket/server_cert.h"

namespace corvane::socket {

namespace {

const base::Error kErrBadProto = base::Error::Sentinel("invalid protobuf data");
const base::Error kErrProtoEncode = base::Error::Sentinel("failed to encode protobuf data");

base::Result<base::Bytes> encode(const proto::HandshakeMessage& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) return base::Fail(kErrProtoEncode);
  return base::toBytes(out);
}

// The next frame, the end of the connection, the end of `ctx`, or the time-out, whichever
// comes first. A frame already waiting wins over the others.
base::Result<base::Bytes> awaitResponse(const base::Context& ctx, FrameConn& fs,
                                        std::chrono::nanoseconds timeout) {
  // waitCtx is derived from ctx and ends with it as well as at the time-out.
  auto [waitCtx, cancel] = base::Context::WithTimeout(ctx, timeout);
  const base::Context connCtx = fs.Ctx();
  for (;;) {
    if (auto frame = fs.Frames().try_recv()) {
      cancel();
      return std::move(*frame);
    }
    if (connCtx.done()) {
      cancel();
      return base::Fail(base::Wrapf(kErrSocketClosed, "{} while waiting for handshake response",
                                    kErrSocketClosed));
    }
    // Checked before waitCtx, which is also done when ctx ends; the other way round, a cancelled
    // caller would be told of a time-out.
    if (auto err = ctx.err()) {
      cancel();
      return base::Fail(*err);
    }
    if (waitCtx.done()) return base::Fail(kErrHandshakeTimeout);
    // Which of the three woke the wait is not looked at: the next pass checks them again in the
    // fixed order above.
    base::select({&fs.Frames(), connCtx.waitable(), waitCtx.waitable()});
  }
}

}  // namespace

base::Result<std::shared_ptr<NoiseSocket>> doHandshake(
    const base::Context& ctx, std::shared_ptr<FrameConn> fs, const keys::KeyPair& ephemeral,
    const keys::KeyPair& noiseKey, const std::optional<base::Bytes>& clientPayload,
    const ServiceConfig& config, FrameHandler onFrame, DisconnectHandler onDisconnect,
    const HandshakeOptions& options) {
  NoiseHandshake nh;
  if (auto s = nh.Start(kNoiseStartPattern, kConnectionHeader); !s) return base::Fail(s.error());
  nh.Authenticate(ephemeral.Pub);

  proto::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(base::toText(ephemeral.Pub));
  auto helloBytes = encode(hello);
  if (!helloBytes) {
    return base::Fail(base::Wrapf(helloBytes.error(), "failed to marshal handshake message: {}",
                                  helloBytes.error()));
  }
  if (auto s = fs->SendFrame(ctx, *helloBytes); !s) {
    return base::Fail(
        base::Wrapf(s.error(), "failed to send handshake message: {}", s.error()));
  }

  auto respBytes = awaitResponse(ctx, *fs, options.timeout);
  if (!respBytes) return base::Fail(respBytes.error());
  proto::HandshakeMessage resp;
  if (!resp.ParseFromArray(respBytes->data(), static_cast<int>(respBytes->size()))) {
    return base::Fail(
        base::Wrapf(kErrBadProto, "failed to unmarshal handshake response: {}", kErrBadProto));
  }
  const auto& sh = resp.serverhello();
  if (sh.ephemeral().size() != keys::kKeySize || !sh.has_static_() || !sh.has_payload()) {
    return base::Failf("missing parts of handshake response");
  }
  const auto serverEphemeral = base::asBytes(sh.ephemeral());

  nh.Authenticate(serverEphemeral);
  if (auto s = nh.MixSharedSecretIntoKey(ephemeral.Priv, serverEphemeral); !s) {
    return base::Fail(
        base::Wrapf(s.error(), "failed to mix server ephemeral key in: {}", s.error()));
  }

  auto serverStatic = nh.Decrypt(base::asBytes(sh.static_()));
  if (!serverStatic) {
    return base::Fail(base::Wrapf(serverStatic.error(),
                                  "failed to decrypt server static ciphertext: {}",
                                  serverStatic.error()));
  }
  if (serverStatic->size() != keys::kKeySize) {
    return base::Failf("unexpected length of server static plaintext {} (expected 32)",
                       serverStatic->size());
  }
  if (auto s = nh.MixSharedSecretIntoKey(ephemeral.Priv, *serverStatic); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to mix server static key in: {}", s.error()));
  }

  auto certificate = nh.Decrypt(base::asBytes(sh.payload()));
  if (!certificate) {
    return base::Fail(base::Wrapf(certificate.error(),
                                  "failed to decrypt noise certificate ciphertext: {}",
                                  certificate.error()));
  }
  const base::Time now = (options.clock ? *options.clock : base::systemClock()).now();
  if (auto s = verifyServerCert(*certificate, *serverStatic, config, now); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to verify server cert: {}", s.error()));
  }

  auto encryptedStatic = nh.Encrypt(noiseKey.Pub);
  if (!encryptedStatic) return base::Fail(encryptedStatic.error());
  if (auto s = nh.MixSharedSecretIntoKey(noiseKey.Priv, serverEphemeral); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to mix noise private key in: {}", s.error()));
  }

  if (!clientPayload) return base::Failf("got nil client payload");
  auto encryptedPayload = nh.Encrypt(*clientPayload);
  if (!encryptedPayload) return base::Fail(encryptedPayload.error());

  proto::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(base::toText(*encryptedStatic));
  finish.mutable_clientfinish()->set_payload(base::toText(*encryptedPayload));
  auto finishBytes = encode(finish);
  if (!finishBytes) {
    return base::Fail(base::Wrapf(finishBytes.error(),
                                  "failed to marshal handshake finish message: {}",
                                  finishBytes.error()));
  }
  if (auto s = fs->SendFrame(ctx, *finishBytes); !s) {
    return base::Fail(
        base::Wrapf(s.error(), "failed to send handshake finish message: {}", s.error()));
  }

  auto ns = nh.Finish(std::move(fs), std::move(onFrame), std::move(onDisconnect),
                      NoiseRole::kInitiator, options.log);
  if (!ns) return base::Fail(ns.error());
  return std::move(*ns);
}

}  // namespace corvane::socket
