// The client side of the Noise XX exchange that opens every connection: ClientHello out,
// ServerHello in (server ephemeral, encrypted static key, encrypted certificate chain),
// ClientFinish out (encrypted own static key and login payload), then the encrypted transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "corvane/log.h"
#include "corvane/service.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/frame_conn.h"
#include "corvane/socket/noise_socket.h"
#include "corvane/util/keys.h"

namespace corvane::socket {

// How long the client waits for the server's answer to its hello.
inline constexpr std::chrono::seconds kHandshakeTimeout{20};

struct HandshakeOptions {
  std::chrono::nanoseconds timeout = kHandshakeTimeout;
  // The clock the certificates' validity is checked against; null: the system clock.
  const base::Clock* clock = nullptr;
  std::shared_ptr<Logger> log;  // for the NoiseSocket; may be null
};

// Runs the exchange over the connected `fs` with the fresh `ephemeral` key pair and the
// device's long-term `noiseKey`, sending `clientPayload` (the encoded login payload; nullopt
// fails with "got nil client payload"). The server's certificate chain is checked with the
// root of `config`. On success the returned NoiseSocket owns `fs`'s incoming frames and calls
// `onFrame` and `onDisconnect`. Every failure is an error; the caller closes `fs`. `ctx` ending
// aborts the wait with its error.
base::Result<std::shared_ptr<NoiseSocket>> doHandshake(
    const base::Context& ctx, std::shared_ptr<FrameConn> fs, const keys::KeyPair& ephemeral,
    const keys::KeyPair& noiseKey, const std::optional<base::Bytes>& clientPayload,
    const ServiceConfig& config, FrameHandler onFrame, DisconnectHandler onDisconnect,
    const HandshakeOptions& options = {});

}  // namespace corvane::socket
