#include "corvane/conn/errors.h"

namespace corvane {

const base::Error kErrClientIsNil = base::Error::Sentinel("client is nil");
const base::Error kErrAlreadyConnected = base::Error::Sentinel("websocket is already connected");
const base::Error kErrHandshakeTimedOut =
    base::Error::Sentinel("timed out waiting for handshake response");
const base::Error kErrNoServiceRoot = base::Error::Sentinel(
    "no root certificate key configured for the WhatsApp service (set it with VELKOR_SERVICE)");

}  // namespace corvane
