// Reading who sent a stanza, where, and the rest of its attributes: the MessageSource of
// messages and receipts, and the MessageInfo of messages.
#pragma once

#include "base/error.h"
#include "corvane/binary/node.h"
#include "corvane/types/message.h"

namespace corvane {
class Logger;
}

namespace corvane::message {

// Without an own address the client cannot tell its own messages from others'.
extern const base::Error kErrNoDeviceJID;  // "the store doesn't contain a device JID"

// The account's own addresses: the phone number and (once known) the LID, with or without
// device parts (only users are compared).
struct OwnAddresses {
  JID PN;
  JID LID;
  bool isOwnUser(const JID& jid) const;
};

// The source of a message or receipt stanza. Messages in groups and broadcast lists must name
// their participant; receipts need not (`requireParticipant`). Fails with the list of attribute
// errors.
base::Result<MessageSource> ParseMessageSource(const Node& node, const OwnAddresses& own,
                                               bool requireParticipant);

// The whole MessageInfo of a message stanza (StanzaTag is left to the caller). Problems inside
// the bot, meta and verified_name children are logged to `log` (may be null) and skipped.
base::Result<MessageInfo> ParseMessageInfo(const Node& node, const OwnAddresses& own,
                                           Logger* log);

// A verified_name element (of a message, or of a business in a user lookup).
base::Result<VerifiedName> ParseVerifiedName(const Node& node);

}  // namespace corvane::message
