// The channel's error when an operation needs a linked WhatsApp device. The adapter returns it;
// the assistant and the campaign runner wait for the link when they see it.
#pragma once

#include "base/error.h"

namespace velkor {

extern const base::Error kErrNotLinked;  // "WhatsApp is not linked"
// The service refuses this account's messages for now (too many sent) or for good (the number
// restricted): going on would only make it worse, so a campaign pauses when it sees it.
extern const base::Error kErrSendsRefused;  // "WhatsApp refuses this account's messages"

}  // namespace velkor
