// The adapter's recent chats on disk (chats.db in the data folder), so that a message the
// client has already receipted is still there to be answered after a restart or a crash. One
// small SQLite transaction per message, committed before Add returns; media bytes are never
// kept, only an attachment's type, media type, length and the small preview the message itself
// carried.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/assistant/inbox.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

struct sqlite3;

namespace velkor {

// The file is not a chat store, or its content is damaged: the caller sets it aside and opens
// a fresh one.
extern const base::Error kErrChatsDamaged;  // "the chats file is damaged"

// One chat as it was last written: its record and its newest messages, oldest first.
struct StoredChat {
  Conversation conv;
  std::vector<Message> messages;
};

class ChatStore {
 public:
  // Opens the store at `path`, creating it when missing, and checks that it reads back whole.
  // kErrChatsDamaged (wrapping SQLite's words) for a file that is not one or is damaged; other
  // errors for a file that cannot be opened at all.
  static base::Result<std::unique_ptr<ChatStore>> Open(const std::filesystem::path& path);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // Every chat, in no particular order, each with its messages in the order they were added;
  // without the attachments' previews, which stay on disk until asked for (Previews).
  base::Result<std::vector<StoredChat>> Load() EXCLUDES(mu_);

  // The previews of chat `chatID`'s messages that have one: by message ID, one entry per
  // attachment in order (empty where that attachment has none).
  using PreviewMap = std::map<std::string, std::vector<base::Bytes>>;
  base::Result<PreviewMap> Previews(const std::string& chatID) EXCLUDES(mu_);

  // Records `message` in the chat `conv.ID` in one transaction: the chat's record becomes
  // `conv`; the message is added unless the chat already holds its ID; then only the newest
  // `keep` messages of the chat stay. The attachments' data is not written (their previews are). On success the
  // change is on disk (it survives a crash of the program or of the machine).
  base::Status Add(const Conversation& conv, const Message& message, std::size_t keep)
      EXCLUDES(mu_);

  // In one transaction: forgets the chats `from` and `conv.ID`, then records `messages` (oldest
  // first) in `conv`, with the previews either chat kept for them. For a chat that goes by
  // another address from now on.
  base::Status Replace(const std::string& from, const Conversation& conv,
                       const std::vector<Message>& messages, std::size_t keep) EXCLUDES(mu_);

  // Forgets every chat.
  base::Status Clear() EXCLUDES(mu_);

 private:
  explicit ChatStore(sqlite3* db) : db_(db) {}
  base::Result<PreviewMap> previewsLocked(std::initializer_list<std::string_view> chatIDs)
      REQUIRES(mu_);
  // Add's work inside the caller's transaction.
  base::Status addLocked(const Conversation& conv, const Message& message, std::size_t keep)
      REQUIRES(mu_);

  base::Mutex mu_;
  // Used only under mu_: a transaction of one call must not take in another's statements.
  sqlite3* const db_;
};

// What OpenChats found.
struct OpenedChats {
  std::unique_ptr<ChatStore> store;
  std::vector<StoredChat> chats;      // empty unless asked to load them
  std::filesystem::path setAsideAs;   // where a damaged file went; empty when none was
};

// Opens the store at `path` and loads its chats (`load`) or forgets them (not `load`). A damaged
// file is set aside with base::setAside (dated `now`), with the log and index SQLite keeps beside
// it, and a fresh store is opened in its place. An error when no store can be had, also when the
// damaged file could not be set aside.
base::Result<OpenedChats> OpenChats(const std::filesystem::path& path, bool load,
                                    const base::Time& now);

}  // namespace velkor
