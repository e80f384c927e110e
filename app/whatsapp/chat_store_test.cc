#include "app/whatsapp/chat_store.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing/conv_rows.h"
#include "app/whatsapp/wa.h"
#include "base/files.h"
#include "corvane/proto/e2e.pb.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

Conversation chat(const std::string& user, const std::string& name = "Amine") {
  return Conversation{.ID = user + "@s.whatsapp.net",
                      .Platform = "whatsapp",
                      .AccountID = "whatsapp",
                      .ParticipantID = user,
                      .ParticipantName = name,
                      .UpdatedTime = base::Time::FromUnix(1'780'000'100, 123'456'789),
                      .URL = "https://wa.me/" + user};
}

Message text(const std::string& id, const std::string& body,
             MessageDirection direction = MessageDirection::kIncoming) {
  return Message{.ID = id,
                 .Text = body,
                 .Direction = direction,
                 .CreatedAt = base::Time::FromUnix(1'780'000'000, 500)};
}

class ChatStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChatStore> open() {
    auto store = ChatStore::Open(path_);
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }
  // The chats of a store opened afresh, by ID.
  std::map<std::string, StoredChat> reload() {
    auto store = open();
    if (!store) return {};
    auto chats = store->Load();
    EXPECT_TRUE(chats) << chats.error().text();
    std::map<std::string, StoredChat> out;
    if (chats)
      for (StoredChat& c : *chats) out[c.conv.ID] = std::move(c);
    return out;
  }
  static std::vector<std::string> ids(const StoredChat& c) {
    std::vector<std::string> out;
    for (const Message& m : c.messages) out.push_back(m.ID);
    return out;
  }

  base::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "chats.db";
};

TEST_F(ChatStoreTest, WhatWasAddedReadsBackWholeAfterReopeningButNotTheMedia) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    Message photo = text("A2", "بكم هذا؟");
    photo.Attachments.push_back(Attachment{
        .Type = "image", .MimeType = "image/jpeg", .Data = {1, 2, 3}, .Thumbnail = {0xFF, 0xD8, 0}});
    photo.Attachments.push_back(Attachment{.Type = "audio", .MimeType = "audio/ogg", .Seconds = 42});
    ASSERT_TRUE(store->Add(chat("213661234567"), text("A1", "سلام"), 40));
    ASSERT_TRUE(store->Add(chat("213661234567"), photo, 40));
    ASSERT_TRUE(store->Add(chat("213661234567"),
                           text("R1", "أهلا", MessageDirection::kOutgoing), 40));
    Conversation lid{.ID = "99887766@lid", .Platform = "whatsapp", .AccountID = "whatsapp",
                     .ParticipantID = "99887766"};
    ASSERT_TRUE(store->Add(lid, Message{.ID = "L1", .Text = "hi"}, 40));
  }
  auto chats = reload();
  ASSERT_EQ(chats.size(), 2u);

  const StoredChat& amine = chats["213661234567@s.whatsapp.net"];
  const Conversation want = chat("213661234567");
  EXPECT_EQ(amine.conv.ID, want.ID);
  EXPECT_EQ(amine.conv.Platform, "whatsapp");
  EXPECT_EQ(amine.conv.AccountID, "whatsapp");
  EXPECT_EQ(amine.conv.ParticipantID, "213661234567");
  EXPECT_EQ(amine.conv.ParticipantName, "Amine");
  EXPECT_EQ(amine.conv.URL, "https://wa.me/213661234567");
  // The assistant compares this time, to the nanosecond, with the one it recorded as settled.
  EXPECT_EQ(settledMark(amine.conv), settledMark(want));
  ASSERT_EQ(ids(amine), (std::vector<std::string>{"A1", "A2", "R1"}));
  EXPECT_EQ(amine.messages[0].Text, "سلام");
  EXPECT_EQ(amine.messages[0].Direction, MessageDirection::kIncoming);
  EXPECT_EQ(amine.messages[0].CreatedAt.rfc3339(), "2026-05-28T20:26:40.0000005Z");
  ASSERT_EQ(amine.messages[1].Attachments.size(), 2u);
  EXPECT_EQ(amine.messages[1].Attachments[0].Type, "image");
  EXPECT_EQ(amine.messages[1].Attachments[0].MimeType, "image/jpeg");
  EXPECT_TRUE(amine.messages[1].Attachments[0].Data.empty());
  EXPECT_TRUE(amine.messages[1].Attachments[0].Thumbnail.empty()) << "previews stay on disk";
  EXPECT_EQ(amine.messages[1].Attachments[0].Seconds, 0u);
  EXPECT_EQ(amine.messages[1].Attachments[1].Seconds, 42u);
  auto previews = open()->Previews(want.ID);
  ASSERT_TRUE(previews) << previews.error().text();
  EXPECT_EQ(*previews, (ChatStore::PreviewMap{{"A2", {base::Bytes{0xFF, 0xD8, 0}}}}))
      << "the message's own preview, a zero byte included";
  EXPECT_TRUE(amine.messages[0].Attachments.empty());
  EXPECT_EQ(amine.messages[2].Direction, MessageDirection::kOutgoing);

  const StoredChat& lid = chats["99887766@lid"];
  ASSERT_EQ(ids(lid), (std::vector<std::string>{"L1"}));
  EXPECT_TRUE(lid.conv.UpdatedTime.isZero()) << "zero stays zero";
  EXPECT_TRUE(lid.messages[0].CreatedAt.isZero());
}

TEST_F(ChatStoreTest, AFileOfTheFirstLayoutLoadsAndGainsPreviews) {
  // The tables as the first layout wrote them, with a photo in them.
  ASSERT_TRUE(testing::convSQL(path_,
      "CREATE TABLE chats (id TEXT PRIMARY KEY, platform TEXT NOT NULL, account_id TEXT NOT NULL,"
      " participant_id TEXT NOT NULL, participant_name TEXT NOT NULL, updated_at INTEGER NOT NULL,"
      " is_group INTEGER NOT NULL, url TEXT NOT NULL);"
      "CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, chat TEXT NOT NULL"
      " REFERENCES chats(id) ON DELETE CASCADE, id TEXT NOT NULL, text TEXT NOT NULL,"
      " outgoing INTEGER NOT NULL, created_at INTEGER NOT NULL, UNIQUE (chat, id));"
      "CREATE INDEX messages_by_chat ON messages (chat, seq);"
      "CREATE TABLE attachments (seq INTEGER NOT NULL REFERENCES messages(seq) ON DELETE CASCADE,"
      " position INTEGER NOT NULL, type TEXT NOT NULL, mime_type TEXT NOT NULL,"
      " PRIMARY KEY (seq, position));"
      "INSERT INTO chats VALUES ('1@s.whatsapp.net', 'whatsapp', 'whatsapp', '1', 'Amine', 5, 0, '');"
      "INSERT INTO messages (chat, id, text, outgoing, created_at) VALUES ('1@s.whatsapp.net', 'P1', 'hi', 0, 5);"
      "INSERT INTO attachments VALUES (1, 0, 'image', 'image/jpeg');"
      "PRAGMA user_version = 1;"));
  {
    auto chats = reload();
    ASSERT_EQ(chats.size(), 1u);
    const StoredChat& c = chats["1@s.whatsapp.net"];
    ASSERT_EQ(ids(c), (std::vector<std::string>{"P1"}));
    ASSERT_EQ(c.messages[0].Attachments.size(), 1u);
    EXPECT_EQ(c.messages[0].Attachments[0].Type, "image");
    auto previews = open()->Previews("1@s.whatsapp.net");
    ASSERT_TRUE(previews);
    EXPECT_TRUE(previews->empty());
  }
  auto store = open();
  ASSERT_TRUE(store);
  Message voice = text("V1", "");
  voice.Attachments.push_back(Attachment{.Type = "audio", .Seconds = 9});
  ASSERT_TRUE(store->Add(chat("1"), voice, 40));
  store.reset();
  auto chats = reload();
  ASSERT_EQ(ids(chats["1@s.whatsapp.net"]), (std::vector<std::string>{"P1", "V1"}));
  EXPECT_EQ(chats["1@s.whatsapp.net"].messages[1].Attachments[0].Seconds, 9u);
}

TEST_F(ChatStoreTest, AKnownIDChangesOnlyTheChatsRecord) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Add(chat("213661234567"), text("A1", "first"), 40));
    ASSERT_TRUE(store->Add(chat("213661234567", "Amine B."), text("A1", "changed"), 40));
  }
  auto chats = reload();
  const StoredChat& c = chats["213661234567@s.whatsapp.net"];
  ASSERT_EQ(ids(c), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(c.messages[0].Text, "first");
  EXPECT_EQ(c.conv.ParticipantName, "Amine B.");
}

// Only the chat written to is trimmed, by the order of arrival rather than by the messages'
// own times (a phone with a wrong clock), and a message trimmed away is new again if it comes
// back.
TEST_F(ChatStoreTest, EachChatKeepsItsNewestArrivals) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (int i = 0; i < 45; ++i) {
      Message m = text("M" + std::to_string(i), "n");
      m.CreatedAt = base::Time::FromUnix(1'780'000'000 - i);  // older and older
      m.Attachments.push_back(Attachment{.Type = "audio", .MimeType = "audio/ogg"});
      ASSERT_TRUE(store->Add(chat("213661234567"), m, 40));
    }
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(store->Add(chat("213771234567"), text("S" + std::to_string(i), "s"), 40));
    ASSERT_TRUE(store->Add(chat("213661234567"), text("M0", "back"), 40));
  }
  auto chats = reload();
  std::vector<std::string> want;
  for (int i = 6; i < 45; ++i) want.push_back("M" + std::to_string(i));
  want.push_back("M0");
  const StoredChat& amine = chats["213661234567@s.whatsapp.net"];
  EXPECT_EQ(ids(amine), want);
  EXPECT_EQ(amine.messages.back().Text, "back");
  EXPECT_EQ(amine.messages.front().Attachments.size(), 1u);
  EXPECT_EQ(ids(chats["213771234567@s.whatsapp.net"]),
            (std::vector<std::string>{"S0", "S1", "S2"}));
}

TEST_F(ChatStoreTest, ClearForgetsEveryChat) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Add(chat("213661234567"), text("A1", "first"), 40));
  ASSERT_TRUE(store->Clear());
  store.reset();
  EXPECT_TRUE(reload().empty());
}

// A chat that goes by its phone number from now on takes the messages it had under its LID, and
// the LID's chat is gone from the file: a restart must not bring it back with its old messages.
TEST_F(ChatStoreTest, ReplaceMovesAChatToItsNewAddressAndForgetsTheOld) {
  auto store = open();
  ASSERT_TRUE(store);
  Conversation byLID = chat("90000001");
  byLID.ID = "90000001@lid";
  ASSERT_TRUE(store->Add(byLID, text("L1", "by lid"), 40));
  Message photo = text("P1", "by number");
  photo.Attachments.push_back(Attachment{.Type = "image", .Thumbnail = {7, 7}});
  ASSERT_TRUE(store->Add(chat("213661234567"), photo, 40));
  ASSERT_TRUE(store->Add(chat("213550000000"), text("O1", "someone else"), 40));
  // The adapter's copies carry no previews; the file keeps its own.
  photo.Attachments[0].Thumbnail.clear();
  ASSERT_TRUE(store->Replace(byLID.ID, chat("213661234567"),
                             {text("L1", "by lid"), photo,
                              text("P2", "reply", MessageDirection::kOutgoing)},
                             2));
  auto previews = store->Previews("213661234567@s.whatsapp.net");
  ASSERT_TRUE(previews);
  EXPECT_EQ(*previews, (ChatStore::PreviewMap{{"P1", {base::Bytes{7, 7}}}}));
  store.reset();
  auto chats = reload();
  EXPECT_FALSE(chats.contains(byLID.ID));
  ASSERT_TRUE(chats.contains("213661234567@s.whatsapp.net"));
  EXPECT_EQ(ids(chats["213661234567@s.whatsapp.net"]), (std::vector<std::string>{"P1", "P2"}));
  ASSERT_TRUE(chats.contains("213550000000@s.whatsapp.net"));
  EXPECT_EQ(ids(chats["213550000000@s.whatsapp.net"]), (std::vector<std::string>{"O1"}));
}

// A file that is not a chat store, or no longer reads back whole, is the damaged error, so that
// the adapter sets it aside; an empty file (a crash right after it was made) is a new store.
TEST_F(ChatStoreTest, DamagedFilesAreTheDamagedError) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    bool damaged;
  } cases[] = {
      {"an empty file",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary); }, false},
      {"text",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary) << std::string(8192, 'x');
       },
       true},
      {"a page of the message table overwritten",
       [](const std::filesystem::path& p) {
         {
           auto store = ChatStore::Open(p);
           ASSERT_TRUE(store);
           for (int i = 0; i < 200; ++i) {
             ASSERT_TRUE((*store)->Add(chat("2136612345" + std::to_string(i % 7)),
                                       text("M" + std::to_string(i), std::string(300, 'a')),
                                       40));
           }
         }
         const auto size = std::filesystem::file_size(p);
         ASSERT_GT(size, 4u * 4096u);
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
         const std::string junk(4096, '\xA5');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       true},
      {"a layout of a newer program",
       [](const std::filesystem::path& p) {
         { ASSERT_TRUE(ChatStore::Open(p)); }
         // user_version sits at offset 60 of the header, big-endian.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(60);
         const char version[4] = {0, 0, 0, 9};
         f.write(version, 4);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "chats.db";
    c.spoil(path);
    if (::testing::Test::HasFatalFailure()) return;
    auto store = ChatStore::Open(path);
    std::vector<StoredChat> chats;
    base::Status read;
    if (store) {
      auto loaded = (*store)->Load();
      if (loaded) chats = std::move(*loaded);
      else read = base::Fail(loaded.error());
    } else {
      read = base::Fail(store.error());
    }
    if (c.damaged) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(base::Is(read.error(), kErrChatsDamaged)) << read.error().text();
    } else {
      EXPECT_TRUE(read) << read.error().text();
      EXPECT_TRUE(chats.empty());
    }
  }
}

// With a chats file the adapter keeps a photo's preview there alone: not in the chat the
// assistant reads, but in the chat the page shows.
TEST(WAChatsFile, PreviewsAreReadFromTheFileWhenAChatIsShown) {
  base::testing::TempDir dir;
  WA wa((dir.path() / "whatsapp.db").string(), corvane::ServiceConfig{}, nullptr, nullptr,
        WA::Options{.chatsPath = base::asText(dir.path() / "chats.db")});
  ASSERT_TRUE(wa.Start(base::Context::Background()));
  wa.handleEvent(corvane::events::Connected{});
  corvane::events::Message e;
  e.Info.Chat = corvane::JID{.User = "213661234567", .Server = "s.whatsapp.net"};
  e.Info.Sender = e.Info.Chat;
  e.Info.ID = "IMG1";
  e.Info.Timestamp = base::Time::FromUnix(1'780'000'000);
  auto content = std::make_shared<corvane::proto::Message>();
  content->mutable_imagemessage()->set_jpegthumbnail(std::string("\xFF\xD8jpeg", 6));
  e.Message = content;
  wa.handleEvent(e);
  const base::Context ctx = base::Context::Background();
  auto held = wa.Messages(ctx, e.Info.Chat.String(), "whatsapp");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  ASSERT_EQ((*held)[0].Attachments.size(), 1u);
  EXPECT_TRUE((*held)[0].Attachments[0].Thumbnail.empty());
  auto shown = wa.Shown(ctx, e.Info.Chat.String(), "whatsapp");
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].Attachments[0].Thumbnail, (base::Bytes{0xFF, 0xD8, 'j', 'p', 'e', 'g'}));
}

// The adapter at its start: a damaged chats file is kept for a look later under another name, the
// owner hears of it in Arabic, and the adapter goes on with a fresh file rather than failing.
TEST(WAChatsFile, ADamagedFileIsSetAsideAndTheOwnerTold) {
  base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "chats.db";
  std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
  std::vector<std::string> notices;
  {
    WA wa((dir.path() / "whatsapp.db").string(), corvane::ServiceConfig{}, nullptr, nullptr,
          WA::Options{.onNotice = [&](const std::string& t) { notices.push_back(t); },
                      .chatsPath = base::asText(path)});
    ASSERT_TRUE(wa.Start(base::Context::Background()));
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("تالف"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("chats.db.damaged-"), std::string::npos) << notices[0];
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".damaged-") != std::string::npos) aside.push_back(name.substr(0, name.find(".damaged-")));
  }
  EXPECT_EQ(aside, (std::vector<std::string>{"chats.db"}));
  auto fresh = ChatStore::Open(path);
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto chats = (*fresh)->Load();
  ASSERT_TRUE(chats);
  EXPECT_TRUE(chats->empty());
}

}  // namespace
}  // namespace velkor
