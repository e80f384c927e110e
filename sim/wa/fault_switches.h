// What the fault switches do to a connection: the answer a client hello gets under each
// HandshakeFault, the changes to the server hello's fields, and where the byte stream of one
// Send is cut into WebSocket messages (Framing). The switches themselves are set through
// WaServer and Session.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "sim/wa/wa_server.h"

namespace velkor::sim::wa {

enum class HelloAnswer {
  kAnswer,      // a server hello, altered as AlterServerHello says
  kSilence,     // nothing, ever
  kCloseFrame,  // a close frame (1000)
  kDrop,        // the TCP connection dropped
  kGarbage,     // GarbageHello() in place of a server hello
};

HelloAnswer AnswerTo(HandshakeFault fault);

// Bytes that are no HandshakeMessage: a field of tag 0 with an unfinished varint.
base::Bytes GarbageHello();

// The server hello's fields as the responder made them.
struct ServerHelloFields {
  base::Bytes ephemeral;
  std::optional<base::Bytes> encryptedStatic;
  std::optional<base::Bytes> encryptedPayload;
};

// Alters the fields for the faults that concern them (a short ephemeral, a corrupt or missing
// static, a missing payload); the others leave them as they are. The static key of the wrong
// length and the certificate faults are made earlier, by the responder and the chain.
void AlterServerHello(HandshakeFault fault, ServerHelloFields& fields);

// The ends of the WebSocket messages that carry a stream of `streamSize` bytes whose frames end
// at `frameEnds`, as `framing` says: increasing, each in (0, streamSize], the last streamSize.
// Empty for an empty stream.
std::vector<std::size_t> MessageEnds(const Framing& framing, std::span<const std::size_t> frameEnds,
                                     std::size_t streamSize);

}  // namespace velkor::sim::wa
