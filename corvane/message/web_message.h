// The own phone's record of one message (a history WebMessageInfo), as the Message event a live
// delivery of it would have given. The phone sends such records when it answers a placeholder
// resend: the chat and sender come from the record's key, the time from its timestamp.
#pragma once

#include "base/error.h"
#include "corvane/message/info.h"
#include "corvane/types/events.h"

namespace corvane::proto {
class WebMessageInfo;
}

namespace corvane::message {

// Fails when the key names no chat or no message ID, when an address does not parse, when a
// group message names no participant, or when the record carries no message content. The
// event's wrappers are removed as for a live message; StanzaTag and UnavailableRequestID are
// left to the caller.
base::Result<events::Message> ParseWebMessage(const proto::WebMessageInfo& web,
                                              const OwnAddresses& own);

}  // namespace corvane::message
