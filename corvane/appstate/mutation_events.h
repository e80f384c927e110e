// The events of the app-state mutations that change nothing in the device's stores: stars,
// deletions, chat-wide actions, the unarchive setting and labels. The phone keeps these states;
// this client only reports them.
#pragma once

#include <optional>

#include "corvane/appstate/decode.h"
#include "corvane/types/events.h"

namespace corvane::appstate {

// The typed event of a SET mutation of one of the kinds above, or none when the index names
// another kind, has fewer elements than its kind needs, or holds an address that does not
// parse. The event's action shares ownership of m.Action.
std::optional<Event> ReportedEventOf(const Mutation& m, bool fullSync);

}  // namespace corvane::appstate
