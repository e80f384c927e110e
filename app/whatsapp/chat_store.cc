#include "app/whatsapp/chat_store.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/core/sqlite.h"
#include "base/encoding.h"
#include "base/files.h"

namespace velkor {

const base::Error kErrChatsDamaged = base::Error::Sentinel("the chats file is damaged");

namespace {

// The layout this program writes (PRAGMA user_version). A file of version 0 is new; one of
// version 1 gains the attachments' previews and lengths (kLayout2), empty for what it held.
constexpr int kSchemaVersion = 2;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS chats ("
    "  id TEXT PRIMARY KEY,"
    "  platform TEXT NOT NULL,"
    "  account_id TEXT NOT NULL,"
    "  participant_id TEXT NOT NULL,"
    "  participant_name TEXT NOT NULL,"
    "  updated_at INTEGER NOT NULL,"
    "  is_group INTEGER NOT NULL,"
    "  url TEXT NOT NULL);"
    // seq keeps the order in which messages were added, which is the order a chat lists them.
    "CREATE TABLE IF NOT EXISTS messages ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  chat TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,"
    "  id TEXT NOT NULL,"
    "  text TEXT NOT NULL,"
    "  outgoing INTEGER NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  UNIQUE (chat, id));"
    "CREATE INDEX IF NOT EXISTS messages_by_chat ON messages (chat, seq);"
    "CREATE TABLE IF NOT EXISTS attachments ("
    "  seq INTEGER NOT NULL REFERENCES messages(seq) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  type TEXT NOT NULL,"
    "  mime_type TEXT NOT NULL,"
    "  PRIMARY KEY (seq, position));";

// The preview is the message's own JPEG in base64; seconds is 0 when the message gave none.
constexpr std::string_view kLayout2 =
    "ALTER TABLE attachments ADD COLUMN thumbnail TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE attachments ADD COLUMN seconds INTEGER NOT NULL DEFAULT 0;";

base::Status execScript(sqlite3* db, std::string_view sql, std::string_view what) {
  return sqlite::exec(db, sql, what, kErrChatsDamaged);
}

// A statement on the chats file, whose damage is kErrChatsDamaged.
class Statement : public sqlite::Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : sqlite::Statement(db, sql, kErrChatsDamaged) {}
};

base::Time timeOf(std::int64_t nanos) {
  return nanos == 0 ? base::Time() : base::Time::FromUnixNanos(nanos).utc();
}
std::int64_t nanosOf(const base::Time& t) { return t.isZero() ? 0 : t.unixNanos(); }

template <typename Fn>
base::Status inTransaction(sqlite3* db, Fn&& fn) {
  return sqlite::inTransaction(db, kErrChatsDamaged, std::forward<Fn>(fn));
}

}  // namespace

base::Result<std::unique_ptr<ChatStore>> ChatStore::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (auto st = sqlite::open(base::asText(path), &db, kErrChatsDamaged); !st)
    return base::Fail(st.error());
  std::unique_ptr<ChatStore> store(new ChatStore(db));
  // Every page is read once here, so that damage shows at the start rather than as a failed
  // write in the middle of a conversation.
  if (auto st = sqlite::check(db, "checking the chats file", kErrChatsDamaged); !st)
    return base::Fail(st.error());
  auto layout = sqlite::layout(db, kErrChatsDamaged);
  if (!layout) return base::Fail(layout.error());
  const std::int64_t found = *layout;
  if (found > kSchemaVersion) {
    // Written by a newer program: its tables are a superset that this one cannot vouch for.
    return base::Fail(base::Wrapf(kErrChatsDamaged, "the chats file has layout {}, newer than {}",
                                  found, kSchemaVersion));
  }
  if (found < kSchemaVersion) {
    auto st = inTransaction(db, [&] {
      if (found < 1) {
        if (auto s = execScript(db, kSchema, "creating the chat tables"); !s) return s;
      }
      if (auto s = execScript(db, kLayout2, "adding the attachments' previews"); !s) return s;
      return execScript(db, fmt::format("PRAGMA user_version = {}", kSchemaVersion),
                        "marking the layout");
    });
    if (!st) return base::Fail(st.error());
  }
  return store;
}

ChatStore::~ChatStore() { sqlite3_close_v2(db_); }

base::Result<std::vector<StoredChat>> ChatStore::Load() {
  base::MutexLock lock(mu_);
  std::vector<StoredChat> chats;
  std::map<std::string, std::size_t> index;
  Statement c(db_,
              "SELECT id, platform, account_id, participant_id, participant_name, updated_at, "
              "is_group, url FROM chats");
  for (;;) {
    auto row = c.step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    index[c.text(0)] = chats.size();
    chats.push_back({.conv = Conversation{.ID = c.text(0),
                                          .Platform = c.text(1),
                                          .AccountID = c.text(2),
                                          .ParticipantID = c.text(3),
                                          .ParticipantName = c.text(4),
                                          .UpdatedTime = timeOf(c.integer(5)),
                                          .IsGroup = c.integer(6) != 0,
                                          .URL = c.text(7)}});
  }
  Statement m(db_,
              "SELECT m.seq, m.chat, m.id, m.text, m.outgoing, m.created_at, a.type, "
              "a.mime_type, a.seq IS NOT NULL, a.seconds FROM messages m "
              "LEFT JOIN attachments a ON a.seq = m.seq ORDER BY m.seq, a.position");
  // A message with several attachments comes as one row each.
  std::int64_t lastSeq = -1;
  for (;;) {
    auto row = m.step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    auto it = index.find(m.text(1));
    if (it == index.end()) continue;  // the foreign key rules it out; never a crash
    std::vector<Message>& list = chats[it->second].messages;
    if (m.integer(0) != lastSeq) {
      list.push_back(Message{.ID = m.text(2),
                             .Text = m.text(3),
                             .Direction = m.integer(4) != 0 ? MessageDirection::kOutgoing
                                                            : MessageDirection::kIncoming,
                             .CreatedAt = timeOf(m.integer(5))});
      lastSeq = m.integer(0);
    }
    if (m.integer(8) != 0) {
      const std::int64_t seconds = m.integer(9);
      list.back().Attachments.push_back(Attachment{
          .Type = m.text(6),
          .MimeType = m.text(7),
          .Seconds = seconds > 0 && seconds <= UINT32_MAX ? static_cast<std::uint32_t>(seconds) : 0});
    }
  }
  return chats;
}

base::Result<ChatStore::PreviewMap> ChatStore::Previews(const std::string& chatID) {
  base::MutexLock lock(mu_);
  return previewsLocked({chatID});
}

base::Result<ChatStore::PreviewMap> ChatStore::previewsLocked(
    std::initializer_list<std::string_view> chatIDs) {
  PreviewMap out;
  for (std::string_view chatID : chatIDs) {
    Statement q(db_,
                "SELECT m.id, a.position, a.thumbnail FROM messages m JOIN attachments a ON "
                "a.seq = m.seq WHERE m.chat = ? AND a.thumbnail != '' ORDER BY m.seq, a.position");
    for (;;) {
      auto row = q.step({chatID});
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      const std::int64_t position = q.integer(1);
      // A preview that does not decode is left out, not the chat: it is only shown.
      auto jpeg = base::base64Decode(q.textView(2));
      if (!jpeg || position < 0 || position >= 64) continue;
      std::vector<base::Bytes>& of = out[q.text(0)];
      if (of.size() <= static_cast<std::size_t>(position)) of.resize(static_cast<std::size_t>(position) + 1);
      of[static_cast<std::size_t>(position)] = std::move(*jpeg);
    }
  }
  return out;
}

base::Status ChatStore::Add(const Conversation& conv, const Message& message, std::size_t keep) {
  base::MutexLock lock(mu_);
  return inTransaction(db_, [&] {
    mu_.assertHeld();  // the lock above; the analysis does not follow it into the lambda
    return addLocked(conv, message, keep);
  });
}

base::Status ChatStore::Replace(const std::string& from, const Conversation& conv,
                                const std::vector<Message>& messages, std::size_t keep) {
  base::MutexLock lock(mu_);
  return inTransaction(db_, [&]() -> base::Status {
    mu_.assertHeld();  // the lock above; the analysis does not follow it into the lambda
    // The previews stay with their messages: the caller's copies do not carry them.
    auto previews = previewsLocked({from, conv.ID});
    if (!previews) return base::Fail(previews.error());
    for (const std::string& id : {from, conv.ID}) {
      // The messages and their attachments go with the chat (foreign keys cascade).
      Statement forget(db_, "DELETE FROM chats WHERE id = ?");
      if (auto st = forget.run({id}); !st) return st;
    }
    for (const Message& m : messages) {
      auto kept = previews->find(m.ID);
      if (kept == previews->end()) {
        if (auto st = addLocked(conv, m, keep); !st) return st;
        continue;
      }
      Message withPreviews = m;
      for (std::size_t i = 0; i < withPreviews.Attachments.size() && i < kept->second.size(); ++i)
        if (withPreviews.Attachments[i].Thumbnail.empty())
          withPreviews.Attachments[i].Thumbnail = kept->second[i];
      if (auto st = addLocked(conv, withPreviews, keep); !st) return st;
    }
    return {};
  });
}

base::Status ChatStore::addLocked(const Conversation& conv, const Message& message,
                                  std::size_t keep) {
  {
    Statement chat(db_,
                   "INSERT INTO chats (id, platform, account_id, participant_id, "
                   "participant_name, updated_at, is_group, url) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (id) DO UPDATE SET platform = excluded.platform, "
                   "account_id = excluded.account_id, participant_id = excluded.participant_id, "
                   "participant_name = excluded.participant_name, "
                   "updated_at = excluded.updated_at, is_group = excluded.is_group, "
                   "url = excluded.url");
    if (auto st = chat.run({conv.ID, conv.Platform, conv.AccountID, conv.ParticipantID,
                            conv.ParticipantName, nanosOf(conv.UpdatedTime),
                            std::int64_t{conv.IsGroup ? 1 : 0}, conv.URL});
        !st)
      return st;
    Statement insert(db_,
                     "INSERT INTO messages (chat, id, text, outgoing, created_at) "
                     "VALUES (?, ?, ?, ?, ?) ON CONFLICT (chat, id) DO NOTHING");
    if (auto st = insert.run({conv.ID, message.ID, message.Text,
                              std::int64_t{message.Direction == MessageDirection::kOutgoing},
                              nanosOf(message.CreatedAt)});
        !st)
      return st;
    if (sqlite3_changes(db_) == 0) return {};  // a known message
    const std::int64_t seq = sqlite3_last_insert_rowid(db_);
    std::int64_t position = 0;
    for (const Attachment& a : message.Attachments) {
      Statement att(db_,
                    "INSERT INTO attachments (seq, position, type, mime_type, thumbnail, seconds) "
                    "VALUES (?, ?, ?, ?, ?, ?)");
      const std::string thumbnail = a.Thumbnail.empty() ? std::string() : base::base64Encode(a.Thumbnail);
      if (auto st = att.run({seq, position++, a.Type, a.MimeType, thumbnail,
                             static_cast<std::int64_t>(a.Seconds)});
          !st)
        return st;
    }
    Statement trim(db_,
                   "DELETE FROM messages WHERE chat = ?1 AND seq NOT IN (SELECT seq FROM "
                   "messages WHERE chat = ?1 ORDER BY seq DESC LIMIT ?2)");
    return trim.run({conv.ID, static_cast<std::int64_t>(keep)});
  }
}

base::Status ChatStore::Clear() {
  base::MutexLock lock(mu_);
  return inTransaction(db_, [&] {
    return execScript(db_, "DELETE FROM attachments; DELETE FROM messages; DELETE FROM chats;",
                      "forgetting the chats");
  });
}

namespace {

// The store's contents: its chats when `load`, else none (and none left in the file).
base::Result<std::vector<StoredChat>> readOrForget(ChatStore& store, bool load) {
  if (load) return store.Load();
  if (auto st = store.Clear(); !st) return base::Fail(st.error());
  return std::vector<StoredChat>{};
}

}  // namespace

base::Result<OpenedChats> OpenChats(const std::filesystem::path& path, bool load,
                                    const base::Time& now) {
  OpenedChats out;
  auto store = ChatStore::Open(path);
  if (store) {
    auto chats = readOrForget(**store, load);
    if (chats) {
      out.store = std::move(*store);
      out.chats = std::move(*chats);
      return out;
    }
    store = base::Fail(chats.error());  // closes the file before it is set aside
  }
  if (!base::Is(store.error(), kErrChatsDamaged)) return base::Fail(store.error());
  std::error_code ec;
  out.setAsideAs = base::setAside(path, now, ec);
  std::filesystem::path wal = path, shm = path;
  wal += "-wal";
  shm += "-shm";
  for (const std::filesystem::path& companion : {wal, shm}) {
    std::error_code missing;
    if (!ec && std::filesystem::exists(companion, missing)) base::setAside(companion, now, ec);
  }
  if (ec) {
    return base::Fail(base::Errorf("{}; it could not be set aside: {}", store.error().text(),
                                   ec.message()));
  }
  auto fresh = ChatStore::Open(path);
  if (!fresh) return base::Fail(fresh.error());
  out.store = std::move(*fresh);
  return out;
}

}  // namespace velkor
