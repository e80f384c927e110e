// History chunks the owner's phone hands over, against the stand-in: the phone sends the
// notification as a peer message, the chunk travels inline or as a blob the stand-in's media
// code encrypted on its media host, and the real client on its whatsapp.db downloads, decodes
// and stores it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <zlib.h>

#include "corvane/proto/history.pb.h"
#include "sim/wa/media_crypto.h"
#include "tests/standin_client.h"

namespace velkor::testing {
namespace {

using HistoryCrossTest = StandInClientTest;

std::string zlibOf(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  out.resize(size);
  return out;
}

corvane::JID pn(std::string user) { return corvane::NewJID(std::move(user), "s.whatsapp.net"); }
corvane::JID lid(std::string user) { return corvane::NewJID(std::move(user), "lid"); }

// Waits (real time) until `done` holds: storing runs on a task of its own after the event.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kLoopbackWait;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

pb::Message notification(const pb::HistorySyncNotification& n) {
  pb::Message m;
  m.mutable_protocolmessage()->set_type(pb::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *m.mutable_protocolmessage()->mutable_historysyncnotification() = n;
  return m;
}

class HistoryChunks : public HistoryCrossTest {
 protected:
  // The notification of a blob on the stand-in's media host holding `blob` (already deflated or
  // not), encrypted with the stand-in's media code.
  pb::HistorySyncNotification uploaded(const std::string& blob) {
    auto enc = sim::wa::EncryptMedia(base::asBytes(blob), sim::wa::kMediaHistory);
    EXPECT_TRUE(enc);
    auto stored = service().Media()->Store(sim::wa::kMediaHistory.category, enc->file);
    pb::HistorySyncNotification n;
    n.set_directpath(stored.directPath);
    n.set_mediakey(std::string(enc->mediaKey.begin(), enc->mediaKey.end()));
    n.set_filesha256(std::string(enc->fileSHA256.begin(), enc->fileSHA256.end()));
    n.set_fileencsha256(std::string(enc->fileEncSHA256.begin(), enc->fileEncSHA256.end()));
    n.set_filelength(enc->fileLength);
    return n;
  }
  std::string pushName(const corvane::JID& user) {
    auto got = device_->Contacts->GetContact(base::Context::Background(), user);
    return got ? got->PushName : "<error>";
  }
  bool hasSecret(const corvane::JID& chat, const corvane::JID& sender, const std::string& id) {
    auto got = device_->MsgSecrets->GetMessageSecret(base::Context::Background(), chat, sender, id);
    return got && got->has_value();
  }
  corvane::JID lidFor(const corvane::JID& user) {
    auto got = device_->LIDs->GetLIDForPN(base::Context::Background(), user);
    return got ? *got : corvane::JID{};
  }
};

TEST_F(HistoryChunks, AnInlineChunkIsStoredWithoutADownloadAndReceipted) {
  pb::HistorySync chunk;
  chunk.set_synctype(pb::HistorySync::PUSH_NAME);
  auto* named = chunk.add_pushnames();
  named->set_id("213661000002@s.whatsapp.net");
  named->set_pushname("Karim");
  auto* unnamed = chunk.add_pushnames();
  unnamed->set_id("213661000003@s.whatsapp.net");
  unnamed->set_pushname("-");
  auto* legacy = chunk.add_phonenumbertolidmappings();
  legacy->set_pnjid("213661000004@c.us");
  legacy->set_lidjid("910000004@lid");
  pb::HistorySyncNotification n;
  n.set_initialhistbootstrapinlinepayload(zlibOf(chunk.SerializeAsString()));

  auto sent = service().SendPeerMessage(notification(n));
  ASSERT_TRUE(sent) << sent.error().text();
  auto evt = events_->wait<ev::HistorySync>(kLoopbackWait);
  ASSERT_TRUE(evt) << "no HistorySync event";
  EXPECT_EQ(evt->Data->synctype(), pb::HistorySync::PUSH_NAME);
  // (The peer message is receipted as such too, in no fixed order with this one.)
  EXPECT_TRUE(service().WaitClientStanzas(
      [&](const auto& records) {
        for (const auto& r : records) {
          if (r.stanza.tag == "receipt" && r.stanza.attr("id") == sent->id &&
              r.stanza.attr("type") == "hist_sync") {
            return true;
          }
        }
        return false;
      },
      kLoopbackWait))
      << "no hist_sync receipt";

  EXPECT_TRUE(eventually([&] { return pushName(pn("213661000002")) == "Karim"; }));
  EXPECT_TRUE(eventually([&] { return lidFor(pn("213661000004")) == lid("910000004"); }));
  EXPECT_EQ(pushName(pn("213661000003")), "");
  EXPECT_TRUE(service().Media()->Downloads().empty());
}

TEST_F(HistoryChunks, BlobsOnTheMediaHostAreDownloadedAndBadOnesSkipped) {
  // What a bad blob would have stored, had it been read.
  pb::HistorySync named;
  named.set_synctype(pb::HistorySync::PUSH_NAME);
  auto* p = named.add_pushnames();
  p->set_id("213661000009@s.whatsapp.net");
  p->set_pushname("Never");
  const std::string record = named.SerializeAsString();

  pb::HistorySync recent;
  recent.set_synctype(pb::HistorySync::RECENT);
  auto* conv = recent.add_conversations();
  conv->set_id("213661000001@s.whatsapp.net");  // Amina, whose LID the stand-in gave at login
  conv->set_tctoken("amina-token");
  conv->set_tctokentimestamp(1750000000);
  auto* msg = conv->add_messages()->mutable_message();
  msg->mutable_key()->set_remotejid("213661000001@s.whatsapp.net");
  msg->mutable_key()->set_id("HIST-1");
  msg->set_messagesecret(std::string(32, 's'));
  auto* recentName = recent.add_pushnames();
  recentName->set_id("213661000001@s.whatsapp.net");
  recentName->set_pushname("Not from a RECENT chunk");
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(base::Context::Background(), lid("910000001"),
                                           pn("213661000001")));

  const pb::HistorySyncNotification bad[] = {
      uploaded(record),                                      // not deflated
      uploaded(zlibOf(record).substr(0, record.size() / 2)),  // cut short
      uploaded(zlibOf("\x08\x63\x10")),                      // not a chunk
  };
  for (const auto& n : bad) ASSERT_TRUE(service().SendPeerMessage(notification(n)));
  const auto good = uploaded(zlibOf(recent.SerializeAsString()));
  ASSERT_TRUE(service().SendPeerMessage(notification(good)));

  auto evt = events_->wait<ev::HistorySync>(kLoopbackWait);
  ASSERT_TRUE(evt) << "no HistorySync event for the good blob";
  EXPECT_EQ(evt->Notification->directpath(), good.directpath());
  EXPECT_TRUE(eventually([&] {
    return hasSecret(pn("213661000001"), pn("213661000001"), "HIST-1");
  }));
  EXPECT_TRUE(eventually([&] {
    auto t = device_->PrivacyTokens->GetPrivacyToken(base::Context::Background(),
                                                     lid("910000001"));
    return t && t->has_value() && (*t)->Token == base::toBytes("amina-token");
  }));
  EXPECT_NE(pushName(pn("213661000001")), "Not from a RECENT chunk");
  EXPECT_EQ(pushName(pn("213661000009")), "") << "a bad blob stored something";
  EXPECT_FALSE(events_->wait<ev::HistorySync>(kQuiet)) << "a bad blob was announced";
  EXPECT_EQ(service().Media()->Downloads().size(), 4u);
}

}  // namespace
}  // namespace velkor::testing
