// History chunks from the owner's phone against the stand-in: the stand-in's phone writes and
// compresses each chunk with its own code and hands it over inline or as a blob on its media
// host; the real client on its whatsapp.db fetches, inflates, decodes and stores it, receipts
// it and deletes the blob. What the client kept is read from its stores once its tasks have
// been joined (the client is destroyed), so that "nothing stored" is a settled fact.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/fake_timers.h"
#include "corvane/history/history.h"
#include "corvane/proto/history.pb.h"
#include "sim/wa/history.h"
#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

namespace wa = sim::wa;
using H = pb::HistorySync;

corvane::JID pn(const std::string& user) { return corvane::NewJID(user, "s.whatsapp.net"); }
corvane::JID lid(const std::string& user) { return corvane::NewJID(user, "lid"); }
corvane::JID parsed(const std::string& text) {
  auto j = corvane::ParseJID(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : corvane::JID{};
}

// Every line the client logs.
class Lines final : public corvane::Logger, public std::enable_shared_from_this<Lines> {
 public:
  void error(std::string_view t) override { add(t); }
  void warn(std::string_view t) override { add(t); }
  void info(std::string_view t) override { add(t); }
  void debug(std::string_view t) override { add(t); }
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }

  int count(std::string_view part) {
    base::MutexLock lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  void add(std::string_view t) {
    base::MutexLock lock(mu_);
    lines_.emplace_back(t);
  }
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class HistoryCrossTest : public StandInClientTest {
 protected:
  HistoryCrossTest() { log_ = lines_ = std::make_shared<Lines>(); }

  wa::PhoneHistory& phone() { return service().History(); }

  wa::SentChunk send(const wa::HistoryChunk& chunk, const wa::ChunkOptions& options = {}) {
    auto sent = phone().SendChunk(chunk, options);
    EXPECT_TRUE(sent) << sent.error().text();
    return sent ? *sent : wa::SentChunk{};
  }
  // The next HistorySync event; it must announce `chunk`.
  void expectAnnounced(const wa::SentChunk& chunk) {
    auto evt = events_->wait<ev::HistorySync>(kLoopbackWait);
    ASSERT_TRUE(evt) << "no HistorySync event";
    EXPECT_EQ(evt->Data->SerializeAsString(), chunk.record.SerializeAsString());
    EXPECT_EQ(evt->Notification->directpath(), chunk.notification.directpath());
  }
  // Ends the client, joining its storage tasks: what it stored is all there now.
  void settle() { disconnect(); }

  std::string pushName(const corvane::JID& user) {
    auto got = device_->Contacts->GetContact(base::Context::Background(), user);
    EXPECT_TRUE(got) << got.error().text();
    return got ? got->PushName : "";
  }
  std::optional<corvane::MessageSecret> secret(const corvane::JID& chat,
                                               const corvane::JID& sender,
                                               const std::string& id) {
    auto got = device_->MsgSecrets->GetMessageSecret(base::Context::Background(), chat, sender, id);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }
  std::optional<corvane::PrivacyToken> token(const corvane::JID& user) {
    auto got = device_->PrivacyTokens->GetPrivacyToken(base::Context::Background(), user);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }
  // The privacy token of `conv` is kept, with its times, under `owner`.
  void expectToken(const wa::HistoryConversation& conv, const corvane::JID& owner) {
    SCOPED_TRACE(conv.id);
    auto got = token(owner);
    ASSERT_TRUE(got) << "no token for " << owner.String();
    EXPECT_EQ(got->User, owner);
    EXPECT_EQ(got->Token, conv.tcToken);
    EXPECT_EQ(got->Timestamp.unix(), static_cast<std::int64_t>(conv.tcTokenTimestamp));
    EXPECT_EQ(got->SenderTimestamp.unix(), static_cast<std::int64_t>(conv.tcTokenSenderTimestamp));
  }
  corvane::JID lidFor(const corvane::JID& user) {
    auto got = device_->LIDs->GetLIDForPN(base::Context::Background(), user);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : corvane::JID{};
  }
  // Whether every message secret of `chunk` is stored, under the sender its chat implies (the
  // own account for the owner's messages, the chat for a person's chat, the participant in a
  // group), or none is (`stored` false).
  void expectSecrets(const wa::HistoryChunk& chunk, bool stored) {
    for (const auto& conv : chunk.conversations) {
      const corvane::JID chat = parsed(conv.id);
      for (const auto& m : conv.messages) {
        SCOPED_TRACE(conv.id + " " + m.id);
        corvane::JID sender = chat;
        if (m.fromMe) {
          sender = kOwnID.ToNonAD();
        } else if (chat.Server == corvane::GroupServer) {
          sender = parsed(m.keyParticipant.empty() ? m.participant : m.keyParticipant);
        }
        auto got = secret(chat, sender, m.id);
        ASSERT_EQ(got.has_value(), stored);
        if (!got) continue;
        EXPECT_EQ(got->Secret, m.secret);
        EXPECT_EQ(got->Sender, sender);
      }
    }
  }

  std::shared_ptr<Lines> lines_;
  base::testing::FakeTimers fakeTimers_;  // the client's clock where a test says so
};

// Two peers per chunk, so that what one chunk stored is never taken for another's.
std::vector<wa::HistoryPeer> peers(int base) {
  std::vector<wa::HistoryPeer> out;
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(base + i);
    out.push_back({.phone = "2136610000" + n, .lid = "9100000" + n, .pushName = "Peer " + n});
  }
  return out;
}

// What each type of chunk keeps: names from a PUSH_NAME chunk only (and never the phone's "-"),
// secrets and tokens from the other types only, the LID mappings of any (a number on the old
// user server kept on today's), the account values of the bootstrap. The PUSH_NAME chunk comes
// inline and is never downloaded; the others are blobs on the media host, deleted once read.
TEST_F(HistoryCrossTest, EachChunkTypeKeepsWhatItIsFor) {
  const auto own = kOwnID.User;
  // A PUSH_NAME chunk that also carries conversations, a RECENT one that also carries names.
  wa::HistoryChunk names = wa::SampleHistoryChunk(H::PUSH_NAME, peers(10), own);
  names.conversations = wa::SampleHistoryChunk(H::RECENT, peers(10), own).conversations;
  wa::HistoryChunk recent = wa::SampleHistoryChunk(H::RECENT, peers(20), own);
  recent.pushNames = wa::SampleHistoryChunk(H::PUSH_NAME, peers(20), own).pushNames;
  // A group message that names its sender twice: the key's participant is the sender.
  ASSERT_EQ(recent.conversations[2].messages[1].keyParticipant, "");
  recent.conversations[2].messages[1].keyParticipant = recent.conversations[0].id;
  const wa::HistoryChunk boot = wa::SampleHistoryChunk(H::INITIAL_BOOTSTRAP, peers(30), own);

  // In this order the bootstrap's companion nonce is stored only after the other blob's delete,
  // and the bootstrap's own blob has no handle: no delete here carries the nonce (see
  // BlobsAreDeletedWithTheRightRequest).
  const auto sentNames = send(names, {.carrier = wa::ChunkCarrier::kInline});
  const auto sentRecent = send(recent);
  const auto sentBoot = send(boot, {.withEncHandle = false});
  for (const auto* c : {&sentNames, &sentRecent, &sentBoot}) {
    ASSERT_NO_FATAL_FAILURE(expectAnnounced(*c));
  }
  EXPECT_TRUE(phone().WaitReceipts([](const auto& r) { return r.size() == 3; }, kLoopbackWait));
  for (const auto& r : phone().Receipts()) {
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  }
  EXPECT_TRUE(service().Media()->WaitDeletes([](const auto& d) { return d.size() == 2; },
                                             kLoopbackWait));
  settle();

  // Only the blobs were fetched, and each was deleted.
  std::vector<std::string> fetched;
  for (const auto& d : service().Media()->Downloads()) fetched.push_back(d.directPath);
  EXPECT_EQ(fetched, (std::vector<std::string>{sentRecent.stored->directPath,
                                               sentBoot.stored->directPath}));
  for (const auto& d : service().Media()->Deletes()) {
    EXPECT_TRUE(d.removed) << d.directPath << ": " << ::testing::PrintToString(d.problems);
  }

  {
    SCOPED_TRACE("PUSH_NAME");
    for (const auto& p : names.pushNames) {
      EXPECT_EQ(pushName(parsed(p.id)), p.name == "-" ? "" : p.name) << p.id;
    }
    expectSecrets(names, false);
    for (const auto& p : peers(10)) {
      EXPECT_FALSE(token(lid(p.lid)));
      EXPECT_FALSE(token(pn(p.phone)));
    }
  }
  {
    SCOPED_TRACE("RECENT");
    for (const auto& p : recent.pushNames) EXPECT_EQ(pushName(parsed(p.id)), "") << p.id;
    expectSecrets(recent, true);
    // A chat by LID keeps its token there; a chat by phone number whose LID nobody told the
    // device keeps it under the number.
    expectToken(recent.conversations[0], parsed(recent.conversations[0].id));
    expectToken(recent.conversations[1], parsed(recent.conversations[1].id));
  }
  {
    SCOPED_TRACE("INITIAL_BOOTSTRAP");
    ASSERT_EQ(boot.lidMappings[0].pn, peers(30)[0].phone + "@c.us");
    for (const auto& p : peers(30)) EXPECT_EQ(lidFor(pn(p.phone)), lid(p.lid)) << p.phone;
    expectSecrets(boot, true);
    // The chat by phone number: its token goes under the LID the same chunk mapped it to.
    const auto& byNumber = boot.conversations[1];
    ASSERT_EQ(parsed(byNumber.id).Server, "s.whatsapp.net");
    expectToken(byNumber, lid(peers(30)[1].lid));
    auto salt = device_->NCTSalt->GetNCTSalt(base::Context::Background());
    ASSERT_TRUE(salt);
    EXPECT_EQ(*salt, boot.nctSalt);
    auto reopened = container_->GetFirstDevice(base::Context::Background());
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->LIDMigrationTimestamp, *boot.lidMigrationTime);
    EXPECT_EQ((*reopened)->CompanionMetaNonce, boot.companionNonce);
  }
}

// The LID migration the phone sends as a message of its own: its pairs (numbers on today's
// user server) and its time are kept; one that does not decode is logged and changes nothing.
TEST_F(HistoryCrossTest, ALIDMigrationKeepsItsPairsAndTimeUnlessItDoesNotDecode) {
  auto bad = phone().SendLIDMigration({.pairs = {{.pn = 213661000041, .assignedLid = 910000041}},
                                       .migrationTime = 1690000000,
                                       .undecodable = true});
  ASSERT_TRUE(bad) << bad.error().text();
  auto good = phone().SendLIDMigration(
      {.pairs = {{.pn = 213661000042, .assignedLid = 910000042, .latestLid = 910000052}},
       .migrationTime = 1690000500});
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_TRUE(reply(good->id, "receipt")) << "the migration was not handled";
  settle();
  EXPECT_EQ(lidFor(pn("213661000042")), lid("910000042"));
  EXPECT_TRUE(lidFor(pn("213661000041")).IsZero());
  auto reopened = container_->GetFirstDevice(base::Context::Background());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->LIDMigrationTimestamp, 1690000500);
  EXPECT_EQ(lines_->count("Failed to unmarshal LID migration mapping sync payload"), 1);
}

// Blobs that cannot be read: one that is no zlib stream, one cut short, one that inflates past
// the client's bound, one that inflates to no record. Each is logged and skipped, stores
// nothing, stays on the media host (only a chunk that was read is deleted), and neither what
// came before nor the chunk after is lost.
TEST_F(HistoryCrossTest, UnreadableBlobsAreLoggedAndSkippedKeepingWhatCameBefore) {
  const wa::HistoryChunk before = wa::SampleHistoryChunk(H::PUSH_NAME, peers(40), kOwnID.User);
  // What the bad blobs would store, had they been read.
  wa::HistoryChunk renamed = before;
  for (auto& p : renamed.pushNames) p.name = "Renamed";
  renamed.pushNames.push_back({.id = "213661000049@s.whatsapp.net", .name = "Never"});
  renamed.lidMappings.push_back({.pn = "213661000049@s.whatsapp.net", .lid = "910000049@lid"});
  const wa::HistoryChunk after = wa::SampleHistoryChunk(H::RECENT, peers(50), kOwnID.User);

  const struct {
    wa::ChunkFault fault;
    std::string logged;
  } cases[] = {
      {wa::ChunkFault::kNotZlib, "failed to prepare to decompress"},
      {wa::ChunkFault::kTruncatedZlib, "failed to decompress: unexpected EOF"},
      {wa::ChunkFault::kZipBomb,
       "failed to decompress: " + corvane::history::kErrChunkTooLarge.text()},
      {wa::ChunkFault::kNotHistorySync, "failed to unmarshal"},
  };
  const auto sentBefore = send(before);
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(sentBefore));
  std::vector<wa::SentChunk> bad;
  for (const auto& c : cases) {
    bad.push_back(send(renamed, {.fault = c.fault,
                                 .bombSize = corvane::history::kMaxInflatedSize + (1u << 20)}));
  }
  // One worker serves the notifications in order: the next event is the chunk after.
  const auto sentAfter = send(after);
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(sentAfter));
  EXPECT_TRUE(service().Media()->WaitDeletes([](const auto& d) { return d.size() == 2; },
                                             kLoopbackWait));
  settle();

  for (const auto& p : before.pushNames) {
    EXPECT_EQ(pushName(parsed(p.id)), p.name == "-" ? "" : p.name) << p.id;
  }
  EXPECT_EQ(pushName(pn("213661000049")), "");
  EXPECT_TRUE(lidFor(pn("213661000049")).IsZero());
  expectSecrets(after, true);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(cases[i].logged);
    EXPECT_EQ(lines_->count("Failed to download history sync: " + cases[i].logged), 1);
    ASSERT_TRUE(bad[i].stored);
    EXPECT_TRUE(service().Media()->Stored(bad[i].stored->directPath)) << "deleted unread";
  }
  EXPECT_EQ(service().Media()->Deletes().size(), 2u);
}

// A blob that was read is deleted with the request the media host checks: its token, d_md,
// auth, its e_handle when it has one, and the companion secret once the phone has handed a nonce
// over. The host removes the blob only when every part is right (its own tests show each wrong
// part refused); a refusal is logged and costs nothing of the chunk.
TEST_F(HistoryCrossTest, BlobsAreDeletedWithTheRightRequest) {
  const wa::HistoryChunk withNonce =
      wa::SampleHistoryChunk(H::NON_BLOCKING_DATA, peers(60), kOwnID.User);
  ASSERT_FALSE(withNonce.companionNonce.empty());
  const auto first = send(withNonce, {.withEncHandle = false});
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(first));
  settle();  // the nonce is stored before the next chunk comes
  connect();
  const auto second = send(wa::SampleHistoryChunk(H::RECENT, peers(70), kOwnID.User));
  ASSERT_EQ(second.companionSecret, withNonce.companionNonce);
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(second));
  ASSERT_TRUE(service().Media()->WaitDeletes([](const auto& d) { return d.size() == 2; },
                                             kLoopbackWait));

  const auto deletes = service().Media()->Deletes();
  const struct {
    const wa::SentChunk& chunk;
    std::optional<std::string> eHandle, secret;
  } want[] = {{first, std::nullopt, std::nullopt},
              {second, second.notification.enchandle(), withNonce.companionNonce}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const wa::DeleteRecord& d = deletes[i];
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    EXPECT_TRUE(d.removed);
    EXPECT_EQ(d.directPath, want[i].chunk.stored->directPath);
    EXPECT_EQ(d.eHandle, want[i].eHandle);
    EXPECT_EQ(d.companionSecret, want[i].secret);
    EXPECT_FALSE(service().Media()->Stored(d.directPath));
  }

  // A delete the host refuses is logged; the chunk was read and is kept all the same.
  service().Media()->FailDeletes({.fault = wa::MediaFault::kForbidden});
  const wa::HistoryChunk kept = wa::SampleHistoryChunk(H::RECENT, peers(75), kOwnID.User);
  const auto refused = send(kept);
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(refused));
  ASSERT_TRUE(service().Media()->WaitDeletes([](const auto& d) { return d.size() == 3; },
                                             kLoopbackWait));
  settle();
  EXPECT_EQ(lines_->count("Failed to delete history sync media from server: media delete failed "
                          "with status code 403"),
            1);
  EXPECT_TRUE(service().Media()->Stored(refused.stored->directPath));
  expectSecrets(kept, true);
}

// The worker ends after a minute without notifications, on the client's clock, and the next
// notification starts another.
TEST_F(HistoryCrossTest, TheWorkerEndsAfterAMinuteIdleAndTheNextNotificationStartsAnother) {
  disconnect();
  timers_ = &fakeTimers_;
  connect();
  const auto first = send(wa::SampleHistoryChunk(H::PUSH_NAME, peers(80), kOwnID.User),
                          {.carrier = wa::ChunkCarrier::kInline});
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(first));
  ASSERT_TRUE(fakeTimers_.waitForAlarmIn(corvane::history::kIdleTimeout));
  fakeTimers_.advance(corvane::history::kIdleTimeout - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(client_->History().TEST_running()) << "ended before a minute passed";
  fakeTimers_.advance(1s);
  for (auto until = std::chrono::steady_clock::now() + kLoopbackWait;
       client_->History().TEST_running() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(client_->History().TEST_running()) << "still running after a minute idle";

  const auto next = send(wa::SampleHistoryChunk(H::PUSH_NAME, peers(90), kOwnID.User),
                         {.carrier = wa::ChunkCarrier::kInline});
  ASSERT_NO_FATAL_FAILURE(expectAnnounced(next)) << "no worker for the next notification";
  EXPECT_TRUE(client_->History().TEST_running());
  settle();
  EXPECT_EQ(pushName(pn(peers(90)[0].phone)), peers(90)[0].pushName);
}

}  // namespace
}  // namespace velkor::testing
