/*
 * Defines the transport's shared error values once, so that code returning one and code testing
 * for it refer to the same object.
 */
#include "corvane/socket/constants.h"

namespace corvane::socket {

const base::Error kErrFrameTooLarge = base::Error::Sentinel("frame too large");
const base::Error kErrSocketClosed = base::Error::Sentinel("frame socket is closed");
const base::Error kErrHandshakeTimeout =
    base::Error::Sentinel("timed out waiting for handshake response");
const base::Error kErrNonceExhausted = base::Error::Sentinel("noise nonce counter exhausted");

}  // namespace corvane::socket
