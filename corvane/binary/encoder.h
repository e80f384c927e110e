// Encoding of stanzas into frame payloads: a flag byte (always 0 on outgoing frames) followed by
// the binary form of one node.
#pragma once

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/binary/errors.h"
#include "corvane/binary/node.h"

namespace corvane {

// Fails, producing no frame, on a byte string of 2^31 - 1 bytes or more ("length is too large:
// %d") and on a device address whose device number does not fit the one-byte device form.
base::Result<base::Bytes> Marshal(const Node& node);

}  // namespace corvane
