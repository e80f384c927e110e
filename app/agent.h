// Pieces of the conversation agent that stand on their own: what the model is shown of a chat.
#pragma once

#include <string>
#include <vector>

#include "app/gemini.h"
#include "app/inbox.h"
#include "base/context.h"

namespace velkor {

// The part for one attachment: the media itself when `download` is on and the media type
// matches the attachment's type (fetched from an https URL when not yet held, 30 s, at most
// 8 MiB), else the bracketed note "[الزبون أرسل مرفقًا من نوع <type>]".
Part attachmentPart(const base::Context& ctx, bool download, const std::string& type,
                    const std::string& mime, const std::string& url, const base::Bytes& data);

// The conversation as turns: earlier messages in order, then the new ones; consecutive messages
// of one side share a turn; media only for new messages and only when `download` is on.
std::vector<Turn> buildTurns(const base::Context& ctx, const std::vector<Message>& all,
                             const std::vector<Message>& fresh, bool download);

}  // namespace velkor
