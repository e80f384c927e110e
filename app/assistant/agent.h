// The conversation agent: the assistant's pass over the inbox, which customer messages still
// need an answer, asking the model, sending, and what follows (orders, handoffs, failures);
// and what the model is shown of a chat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/assistant/gemini.h"
#include "app/assistant/inbox.h"
#include "app/core/core.h"
#include "app/core/state.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace velkor {

// The status line while the saved Gemini key cannot be opened on this machine (its key file was
// lost, replaced or damaged): nothing is sent to Gemini until the owner enters the key again.
inline constexpr std::string_view kKeyLostStatus =
    "تعذّر فتح مفتاح Gemini المحفوظ على هذا الجهاز (ربما حُذف ملف الحماية أو تغيّر المستخدم)، "
    "فتوقف المساعد عن الرد. أدخل المفتاح من جديد في الإعدادات.";

// The most code points of one message the model is shown: its start, then "…". A customer
// leads with what the message is about, and a pasted wall of text is recognised by its start;
// 2,000 code points is several times a long real message.
inline constexpr std::size_t kMaxMessageCodePoints = 2000;
// The most bytes of message text one request carries, the new messages included: the newest
// messages are kept and older ones left out, so that a contact who once sent long messages does
// not set the size of every later call. About 16,000 Arabic letters, more than a normal chat's
// 40 messages.
inline constexpr std::size_t kMaxHistoryBytes = 32 * 1024;
// The model calls one conversation may cost in a day when the settings name no other figure
// (Config::DailyModelCalls): a busy customer writes a few dozen bursts a day, and one who writes
// without pause would otherwise cost one call every 12 seconds.
inline constexpr std::int64_t kDefaultDailyModelCalls = 100;

// The part for one attachment: the media itself when `download` is on, the inbox holds it
// (the adapter fetches what the model may see when the message arrives) and its media type
// matches the attachment's type; else the bracketed note "[الزبون أرسل مرفقًا من نوع <type>]".
// A media part carries the note as its Text too, for a request that has no room for the media.
Part attachmentPart(bool download, const std::string& type, const std::string& mime,
                    const base::Bytes& data);

// The conversation as turns: earlier messages in order, then the new ones; consecutive messages
// of one side share a turn; media only for new messages and only when `download` is on. Each
// text is cut to kMaxMessageCodePoints, and messages older than those that fill
// kMaxHistoryBytes of text are left out.
std::vector<Turn> buildTurns(const std::vector<Message>& all,
                             const std::vector<Message>& fresh, bool download);

// What a request to switch the assistant on or off came to.
enum class Switched { kDone, kNotLinked, kNoKey, kNotSaved };
// What a correction the owner taught came to.
enum class Taught { kSaved, kLessonsFull, kNotSaved };

class Assistant {
 public:
  // `core` and `inbox` must outlive the assistant. `geminiBase` is the model service's address;
  // every call to it goes through a copy of `geminiHTTP`.
  Assistant(Core& core, Inbox& inbox, std::string geminiBase,
            base::HTTPClient geminiHTTP = base::HTTPClient(kGeminiTimeout));

  // The client the model calls share (its kept-alive connection and its trust): hand a copy to
  // any other caller of the model service.
  const base::HTTPClient& geminiHTTP() const { return geminiHTTP_; }

  // Wakes the assistant loop now; never blocks.
  void poke();
  // Takes a pending wake-up without waiting: true when there was one.
  bool takePoke();

  // The owner's changes below are kept only when saved (see Core::Change): one that could not be
  // saved leaves settings and state as they were.
  //
  // The owner's setup: the sealed key, the model it was checked with and the store. Clears the
  // status line and any backoff, and saves; the error is the failed save.
  base::Status configure(std::string sealedKey, std::string model, StoreInfo store)
      EXCLUDES(core_.mutex());
  // Switches the assistant on or off. On needs WhatsApp `linked` and a saved key; switching on
  // from off answers only messages from now on. Clears the status line and any backoff, saves,
  // and wakes the loop.
  Switched switchTo(bool enabled, bool linked) EXCLUDES(core_.mutex());
  // Adds a correction to the store's lessons (see addLesson) and saves.
  Taught teach(std::string_view question, std::string_view correction) EXCLUDES(core_.mutex());
  // Hands a chat back to the assistant: no pause, no failures, its need gone, the day's model
  // calls counted afresh, and what the owner wrote before now is not taken for a new handoff.
  // Saves; the error is the failed save.
  base::Status resumeChat(const std::string& conversationID) EXCLUDES(core_.mutex());
  // When the last pass ended (zero before the first).
  base::Time lastPoll() const EXCLUDES(core_.mutex());
  // Runs a pass at once, then every 3 seconds, at every poke and when a chat's quiet time ends,
  // until `ctx` ends.
  void agentLoop(const base::Context& ctx);
  // One pass of the assistant over the inbox. A pass that finds every chat settled changes
  // nothing and writes nothing.
  void tick(const base::Context& ctx) EXCLUDES(core_.mutex());
  // How soon the first chat that the last pass left waiting (for its quiet time to end, or for
  // its media) is due; kNoPassDue when none was left waiting.
  base::Duration untilDue() const;

  // A Gemini client for a copy of the settings: the key unsealed, the chosen model.
  Gemini gemini(const Config& config) const;

  // Looks at one conversation: answers its new customer messages once they have settled.
  // Returns only errors that end the pass (a rate limit) or that the inbox reported.
  base::Status handle(const base::Context& ctx, Inbox& inbox, Gemini& client,
                      const base::Time& floor, const Config& config, const Conversation& conv)
      EXCLUDES(core_.mutex());
  // The model's answer to the new messages, re-picking the model once on 404 and retrying
  // without media once on 400.
  base::Result<AgentAnswer> ask(const base::Context& ctx, Gemini& client,
                                std::string_view platform, const std::vector<Message>& all,
                                const Config& config, const std::vector<Message>& fresh)
      EXCLUDES(core_.mutex());

  // A failed answer for one message: counted, logged, and after three failures (or at once for
  // a permanent one) the chat is paused and handed to the owner.
  void chatFailed(const std::string& messageID, const std::string& text, const base::Error& err,
                  const Conversation& conv) EXCLUDES(core_.mutex());
  // A failure that stops the whole assistant for a while (backoff and status line).
  void noteFailure(const base::Error& err) EXCLUDES(core_.mutex());
  void addNeedLocked(Core::Locked& locked, const std::string& reason, const Conversation& conv)
      REQUIRES(core_.mutex());
  void addOrderLocked(Core::Locked& locked, ConvState& cs, const Conversation& conv,
                      const OrderDraft& draft) REQUIRES(core_.mutex());
  // The pending reply `reply` was sent: its messages count as answered, it is counted and
  // logged, and `then` follows (an order recorded, or the chat handed to the owner for 24 h).
  void sentLocked(Core::Locked& locked, ConvState& cs, const Conversation& conv, const std::string& reply,
                  const FollowUp& then, const base::Time& current) REQUIRES(core_.mutex());

  // No pass runs before this time (after a rate limit, a rejected key or a failure).
  base::Time backoffUntil() const EXCLUDES(core_.mutex());

 private:
  Core& core_;
  base::Time lastPoll_ GUARDED_BY(core_.mutex());
  base::Time backoffUntil_ GUARDED_BY(core_.mutex());
  base::Chan<bool> wake_{1};  // one pending wake-up at most
  Inbox& inbox_;
  const std::string geminiBase_;
  // Every Gemini client gemini() builds sends through a copy of this one, so passes, the
  // page's test chat and its key checks reuse its kept-alive connection. Thread-safe on its own.
  const base::HTTPClient geminiHTTP_;

  // What the last pass saw when it found nothing to do: the inbox's list and the core's change
  // count after its save. Only tick uses them, and passes never overlap.
  ConversationList idleList_;
  std::uint64_t idleChanges_ = 0;
  // When the first chat the current pass left waiting is due (zero: none). Only tick and what
  // it calls use it.
  base::Time nextDue_;
  void noteDue(const base::Time& at) {
    if (nextDue_.isZero() || at < nextDue_) nextDue_ = at;
  }
};

}  // namespace velkor
