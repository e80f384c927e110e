// How the assistant sees chats: the Inbox interface and its records. The WhatsApp adapter is
// the one real inbox; tests use their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/not_linked.h"
#include "app/core/text.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace velkor {

struct Attachment {
  std::string Type;      // "image", "audio", "video", "file" or "sticker"
  std::string MimeType;  // may be empty or carry parameters after ";"
  base::Bytes Data;      // the media when the inbox fetched it; never written as JSON
  // The inbox is still fetching the media: Data is empty until it ends (and stays empty when
  // the fetch fails). Never written as JSON.
  bool Pending = false;
  // The small JPEG preview the message itself carries (photos, videos), empty when none; kept
  // with the chat for the owner's page, never fetched.
  base::Bytes Thumbnail;
  // A voice note's or video's length, 0 when the message does not say.
  std::uint32_t Seconds = 0;
};

// The largest preview an attachment keeps; a message carrying a bigger one keeps none.
inline constexpr std::size_t kMaxThumbnailBytes = 32 * 1024;

// Who wrote a message: the customer, or the owner's account (the owner, or this program).
enum class MessageDirection { kIncoming, kOutgoing };

// "incoming" or "outgoing", as the records are shown.
std::string_view directionName(MessageDirection d);

struct Message {
  std::string ID;
  std::string Text;
  MessageDirection Direction = MessageDirection::kIncoming;
  base::Time CreatedAt;  // in UTC; zero when unknown
  std::vector<Attachment> Attachments;
};

struct Conversation {
  std::string ID;
  std::string Platform;
  std::string AccountID;
  std::string ParticipantID;
  std::string ParticipantName;
  base::Time UpdatedTime;  // in UTC; changes whenever a message is added
  bool IsGroup = false;
  std::string URL;
};

// The version of a conversation the assistant records as settled (ConvState::Settled): its
// UpdatedTime in RFC 3339, empty when it has none.
std::string settledMark(const Conversation& conv);

// JSON forms: times in RFC 3339 (empty when zero), the direction by its name.
void to_json(nlohmann::ordered_json& j, const Attachment& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const Conversation& v);

// A list of conversations that nobody changes once it is handed out, so that it can be shared.
using ConversationList = std::shared_ptr<const std::vector<Conversation>>;

class Inbox {
 public:
  virtual ~Inbox() = default;

  // Every conversation the inbox knows, in no particular order; the not-linked error
  // (kErrNotLinked) while the channel is not connected. While no chat changes, an inbox may
  // hand out the same list again: the assistant then knows at once that nothing is new, and
  // listing costs nothing. Never null on success.
  virtual base::Result<ConversationList> Conversations(const base::Context& ctx) = 0;
  // The recent messages of one conversation, in any order.
  virtual base::Result<std::vector<Message>> Messages(const base::Context& ctx,
                                                      const std::string& conversationID,
                                                      const std::string& accountID) = 0;
  // What the owner's page lists: the conversations the inbox keeps, also while the channel is
  // connecting (the not-linked error only when there is no link at all). Never null on success.
  virtual base::Result<ConversationList> Kept(const base::Context& ctx) {
    return Conversations(ctx);
  }
  // One conversation's recent messages for the owner's page: oldest first, without the
  // attachments' media (their previews stay). Empty for a conversation the inbox does not keep.
  virtual base::Result<std::vector<Message>> Shown(const base::Context& ctx,
                                                   const std::string& conversationID,
                                                   const std::string& accountID);
  virtual base::Time Now() = 0;
  // Sends a text reply. `key` identifies the reply; an inbox may use it to drop duplicates.
  // After success the reply is listed among the conversation's messages as outgoing.
  virtual base::Status Send(const base::Context& ctx, const std::string& conversationID,
                            const std::string& accountID, const std::string& text,
                            const std::string& key) = 0;
  // Shows the customer that a reply is being typed; best effort.
  virtual void Typing(const base::Context& ctx, const std::string& conversationID,
                      const std::string& accountID) = 0;
  // The messages `messageIDs` of the conversation are answered: whatever the inbox kept only
  // for their answer (the media of photos and voice notes) may go. Quick; never fails.
  virtual void Answered(const std::string& conversationID,
                        const std::vector<std::string>& messageIDs) {
    (void)conversationID;
    (void)messageIDs;
  }
};

}  // namespace velkor
