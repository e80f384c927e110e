#include "app/http/chat_view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/core/text.h"
#include "base/encoding.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

// The last second of year 9999: far past any pause the assistant sets, and still RFC 3339.
constexpr std::int64_t kResumedOnlySeconds = 253402300799;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` as the search compares it: Latin letters in lower case, and the Arabic spellings one
// name is written in taken as one (أ إ آ as ا, ى as ي, ة as ه, without short vowels or the
// tatweel), so that "احمد" finds "أحمد".
std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xD8 && (next == 0xA2 || next == 0xA3 || next == 0xA5)) {
      out += "\xD8\xA7";  // ا
    } else if (c == 0xD9 && next == 0x89) {
      out += "\xD9\x8A";  // ي
    } else if (c == 0xD8 && next == 0xA9) {
      out += "\xD9\x87";  // ه
    } else if (c == 0xD9 && (next == 0x80 || (next >= 0x8B && next <= 0x92))) {
      // tatweel and short vowels: left out
    } else {
      out.push_back(lowerASCII(text[i]));
      continue;
    }
    ++i;
  }
  return out;
}

std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string timeText(const base::Time& t) { return t.isZero() ? std::string() : t.utc().rfc3339(); }

// The page's word for an attachment's type; the inbox says "file" for a document.
std::string_view kindOf(const Attachment& a) {
  return a.Type == "file" ? std::string_view("document") : std::string_view(a.Type);
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const ConvState* recordOf(const State& state, const std::string& id) {
  auto it = state.Convs.find(id);
  return it == state.Convs.end() ? nullptr : &it->second;
}

json lastJSON(const ConvState* cs, const std::vector<Message>& messages) {
  if (messages.empty()) return nullptr;
  const Message& m = messages.back();
  return json{{"by", authorOf(cs, m)},
              {"text", cutToCodePoints(trimSpace(m.Text), kLastTextCodePoints)},
              {"at", timeText(m.CreatedAt)},
              {"attachment", m.Attachments.empty() ? std::string_view() : kindOf(m.Attachments.front())}};
}

json orderJSON(const FollowUp& f) {
  if (f.Action != FollowUpAction::kOrder) return nullptr;
  return json{{"customer", f.Customer},
              {"phone", f.Phone},
              {"address", f.Address},
              {"items", f.Items},
              {"notes", f.Notes}};
}

}  // namespace

base::Time pausedUntilResumed() { return base::Time::FromUnix(kResumedOnlySeconds).utc(); }

std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

std::string cutToCodePoints(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isContinuation(text[i])) continue;
    if (count == limit) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

std::optional<std::int64_t> parsePage(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::string phoneOf(const Conversation& conv) {
  // Only a chat under a phone-number address has a click-to-chat link.
  if (conv.URL.empty() || conv.ParticipantID.empty()) return "";
  return "+" + conv.ParticipantID;
}

ChatOrder::ChatOrder(ConversationList l) : list(std::move(l)) {
  entries.reserve(list->size());
  for (const Conversation& c : *list) {
    if (c.IsGroup) continue;
    entries.push_back(Entry{&c, lowered(c.ParticipantName), digitsOf(phoneOf(c))});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.conv->UpdatedTime != b.conv->UpdatedTime)
      return b.conv->UpdatedTime < a.conv->UpdatedTime;
    return a.conv->ID < b.conv->ID;
  });
  byID.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) byID.emplace(entries[i].conv->ID, i);
}

const Conversation* ChatOrder::find(const std::string& id) const {
  auto it = byID.find(id);
  return it == byID.end() ? nullptr : entries[it->second].conv;
}

namespace {

// `text` with Arabic-Indic and Persian digits (٠-٩, ۰-۹) as ASCII ones: the owner may type a
// number either way.
std::string asciiDigits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (i + 1 < text.size() && (lead == 0xD9 || lead == 0xDB)) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      const unsigned char zero = lead == 0xD9 ? 0xA0 : 0xB0;
      if (next >= zero && next <= zero + 9) {
        out.push_back(static_cast<char>('0' + (next - zero)));
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

ChatQuery::ChatQuery(std::string_view query) : lowered_(lowered(trimSpace(query))) {
  const std::string ascii = asciiDigits(lowered_);
  const bool number = !ascii.empty() &&
                      std::all_of(ascii.begin(), ascii.end(), [](char c) {
                        return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' ||
                               c == '(' || c == ')' || c == '.';
                      });
  if (!number) return;
  digits_ = digitsOf(ascii);
  if (ascii.front() != '+') {
    if (digits_.starts_with("00")) digits_.erase(0, 2);
    else if (digits_.starts_with("0")) digits_.erase(0, 1);
  }
}

bool ChatQuery::matches(const ChatOrder::Entry& e) const {
  if (lowered_.empty()) return true;
  if (e.name.find(lowered_) != std::string::npos) return true;
  return !digits_.empty() && e.digits.find(digits_) != std::string::npos;
}

std::string_view authorOf(const ConvState* cs, const Message& m) {
  if (m.Direction == MessageDirection::kIncoming) return "customer";
  if (cs) {
    const std::string h = textHash(m.Text);
    if (cs->SentHashes.contains(h)) return "assistant";
    if (cs->CampaignHashes.contains(h)) return "campaign";
  }
  return "owner";
}

json summaryJSON(const ChatFacts& facts, const Conversation& conv,
                 const std::vector<Message>& messages) {
  const ConvState* cs = recordOf(facts.state, conv.ID);
  const Need* need = nullptr;
  for (const Need& n : facts.state.Needs)
    if (n.ConversationID == conv.ID) need = &n;

  std::string_view badge = "answering";
  std::string until, reason;
  if (need) {
    badge = "need";
    reason = need->Reason;
  } else if (!facts.cfg.Enabled || listed(facts.cfg.AccountsOff, conv.AccountID)) {
    badge = "off";
  } else if (cs && facts.now < cs->PausedUntil) {
    badge = "paused";
    if (cs->PausedUntil < pausedUntilResumed()) until = timeText(cs->PausedUntil);
  } else if (cs && cs->FailCount > 0 && !cs->FailReason.empty()) {
    badge = "failed";
    reason = cs->FailReason;
  } else if (!conv.ParticipantID.empty() && listed(facts.state.OptOuts, conv.ParticipantID)) {
    badge = "optedOut";
  }

  std::string name = conv.ParticipantName;
  if (name.empty() && need) name = need->Name;
  return json{{"id", conv.ID},
              {"name", name},
              {"phone", phoneOf(conv)},
              {"last", lastJSON(cs, messages)},
              {"state", badge},
              {"until", until},
              {"reason", reason},
              {"at", timeText(conv.UpdatedTime)}};
}

json messagesJSON(const ChatFacts& facts, const std::string& conversationID,
                  const std::vector<Message>& messages) {
  const ConvState* cs = recordOf(facts.state, conversationID);
  // Each note goes to the first of the assistant's messages with its words that has not taken
  // one yet, oldest first: a reply sent again under the same words keeps its own.
  std::vector<bool> taken(cs ? cs->Notes.size() : 0, false);
  auto noteFor = [&](const Message& m) -> const ReplyNote* {
    if (!cs) return nullptr;
    const std::string h = textHash(m.Text);
    for (std::size_t i = 0; i < cs->Notes.size(); ++i) {
      if (taken[i] || cs->Notes[i].Hash != h) continue;
      taken[i] = true;
      return &cs->Notes[i];
    }
    return nullptr;
  };

  json out = json::array();
  const std::size_t first = messages.size() > kShownMessages ? messages.size() - kShownMessages : 0;
  for (std::size_t i = first; i < messages.size(); ++i) {
    const Message& m = messages[i];
    const std::string_view by = authorOf(cs, m);
    const ReplyNote* note = by == "assistant" ? noteFor(m) : nullptr;
    json attachments = json::array();
    for (const Attachment& a : m.Attachments) {
      std::string thumbnail;
      if (!a.Thumbnail.empty()) thumbnail = "data:image/jpeg;base64," + base::base64Encode(a.Thumbnail);
      attachments.push_back(json{{"kind", kindOf(a)},
                                 {"mimeType", a.MimeType},
                                 {"seconds", a.Seconds},
                                 {"thumbnail", std::move(thumbnail)}});
    }
    out.push_back(json{{"id", m.ID},
                       {"by", by},
                       {"text", m.Text},
                       {"at", timeText(m.CreatedAt)},
                       {"attachments", std::move(attachments)},
                       {"reason", note ? note->Then.Reason : std::string()},
                       {"order", note ? orderJSON(note->Then) : json(nullptr)}});
  }
  return out;
}

}  // namespace velkor
