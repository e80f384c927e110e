// What the page shows of the chats: the order of the list, the search, and each chat's summary
// and messages as JSON, built from the inbox's records and the assistant's state. No locks and
// no I/O here: the routes (chat_routes.cc) gather the inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/assistant/inbox.h"
#include "app/core/settings.h"
#include "app/core/state.h"
#include "base/time.h"

namespace velkor {

inline constexpr std::size_t kChatsPerPage = 30;
inline constexpr std::size_t kMaxQueryCodePoints = 100;
inline constexpr std::size_t kMaxReplyCodePoints = 4096;
// The most characters of a summary's last message.
inline constexpr std::size_t kLastTextCodePoints = 200;
// The most messages one chat's view holds, the newest.
inline constexpr std::size_t kShownMessages = 200;

// The pause the owner asks for "until I resume": a time no pause reaches otherwise, so that the
// assistant's own rule (quiet while now < PausedUntil) holds it without a flag of its own.
base::Time pausedUntilResumed();

// The code points of UTF-8 text.
std::size_t codePoints(std::string_view text);
// At most `limit` code points of `text`, cut between two of them.
std::string cutToCodePoints(std::string_view text, std::size_t limit);
// A page number in decimal, from 1; nullopt for anything else.
std::optional<std::int64_t> parsePage(std::string_view text);

// A list of conversations, newest activity first (equal times by ID), with what the search
// compares. Holds `list` alive; its entries point into it.
struct ChatOrder {
  struct Entry {
    const Conversation* conv;
    std::string name;    // the name in ASCII lower case
    std::string digits;  // the phone number's digits; empty without a number
  };
  explicit ChatOrder(ConversationList list);
  const Conversation* find(const std::string& id) const;

  ConversationList list;
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> byID;
};

// The owner's search: a part of the name, case-insensitive, or a part of the number, where only
// digits are compared and a national "0" or international "00" prefix is dropped, so that
// "0555 12" and "+213555 12" both find +213555123456. An empty query matches every chat.
class ChatQuery {
 public:
  explicit ChatQuery(std::string_view query);
  bool matches(const ChatOrder::Entry& e) const;

 private:
  std::string lowered_;
  std::string digits_;  // empty when the query is not a number
};

// The phone as the page shows it ("+" and the digits), empty for a chat known by another address.
std::string phoneOf(const Conversation& conv);

// Who wrote a message: "customer", or for an outgoing one "assistant", "campaign" or "owner",
// told apart by the hashes the assistant keeps of what it sent.
std::string_view authorOf(const ConvState* cs, const Message& m);

// What the summaries read of the assistant's state (the caller holds the application mutex
// while the facts are in use).
struct ChatFacts {
  const State& state;
  const Config& cfg;  // the assistant switched on, and the accounts it is off for
  base::Time now;
};

// The summary of a chat: its badge ("answering", "paused", "need", "optedOut", "failed" or
// "off") with its end and reason, and its newest message of `messages` (oldest first).
nlohmann::ordered_json summaryJSON(const ChatFacts& facts, const Conversation& conv,
                                   const std::vector<Message>& messages);
// The newest kShownMessages of `messages` (oldest first) with their authors, attachments, and
// the model's reason and order on the replies that made a handoff or an order.
nlohmann::ordered_json messagesJSON(const ChatFacts& facts, const std::string& conversationID,
                                    const std::vector<Message>& messages);

}  // namespace velkor
