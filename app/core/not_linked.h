// The channel's error when an operation needs a linked WhatsApp device. The adapter returns it;
// the assistant and the campaign runner wait for the link when they see it.
#pragma once

#include "base/error.h"

namespace velkor {

extern const base::Error kErrNotLinked;  // "WhatsApp is not linked"

}  // namespace velkor
