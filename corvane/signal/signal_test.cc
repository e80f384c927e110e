// Two devices, each on its own whatsapp.db, talking through the Signal Protocol binding and the
// SQL stores: bundle -> pkmsg -> msg both ways, a replayed message, a changed identity, a group
// message with sender keys, and everything again after closing and reopening the databases.
#include "corvane/signal/signal.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/two_peers.h"

namespace corvane {
namespace {

using testing::AliceID;
using testing::BobID;
using Peer = testing::DeviceDB;

base::Context bg() { return base::Context::Background(); }

// The device saved in `name` of `dir`, made as `id` the first time.
Peer openPeer(const testing::DeviceDir& dir, const std::string& name, const JID& id) {
  // EXPECT is used because ASSERT needs a function returning void. After a failure the caller gets
  // an empty Peer, and the recorded message tells why the test went wrong.
  auto p = Peer::Open(dir, id, name);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p ? std::move(*p) : Peer{};
}

signal::PreKeyBundle bundleOf(Device& d) {
  auto b = testing::BundleOf(d);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  return b ? std::move(*b) : signal::PreKeyBundle{};
}

// Puts an error into the compared string, so a failed decryption shows its cause in the EXPECT_EQ
// output in place of a bare mismatch.
std::string text(const base::Result<base::Bytes>& r) {
  return r ? std::string(base::asText(*r)) : "error: " + r.error().text();
}

// GoogleTest builds a new fixture for each test, so the directory is shared by the openings within
// one test but not between tests. Opening the same name in it again reaches the same device.
class SignalOverSQL : public ::testing::Test {
 protected:
  testing::DeviceDir dir;
  JID aliceID = AliceID();
  JID bobID = BobID();
};

TEST_F(SignalOverSQL, ConversationSurvivesReopenAndRejectsReplayAndChangedIdentity) {
  base::Bytes replay;
  std::uint32_t usedPreKey = 0;
  {
    Peer alice = openPeer(dir, "alice", aliceID);
    Peer bob = openPeer(dir, "bob", bobID);
    signal::PreKeyBundle bundle = bundleOf(*bob.device);
    usedPreKey = *bundle.PreKeyID;
    ASSERT_TRUE(signal::ProcessBundle(bg(), *alice.device, bob.address(), bundle));

    auto first = signal::Encrypt(bg(), *alice.device, bob.address(), base::toBytes("hello bob"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->Type, signal::MessageType::kPreKey);
    // Until bob answers, every message carries the prekey header.
    auto second =
        signal::Encrypt(bg(), *alice.device, bob.address(), base::toBytes("still there?"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Type, signal::MessageType::kPreKey);

    EXPECT_EQ(text(signal::DecryptPreKeyMessage(bg(), *bob.device, alice.address(), first->Data)),
              "hello bob");
    EXPECT_EQ(text(signal::DecryptPreKeyMessage(bg(), *bob.device, alice.address(), second->Data)),
              "still there?");
    auto consumed = bob.device->PreKeys->GetPreKey(bg(), usedPreKey);
    ASSERT_TRUE(consumed);
    EXPECT_FALSE(consumed->has_value()) << "the one-time prekey must be removed";

    auto reply = signal::Encrypt(bg(), *bob.device, alice.address(), base::toBytes("hi alice"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Type, signal::MessageType::kNormal);
    EXPECT_EQ(text(signal::DecryptMessage(bg(), *alice.device, bob.address(), reply->Data)),
              "hi alice");

    auto third = signal::Encrypt(bg(), *alice.device, bob.address(), base::toBytes("good"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Type, signal::MessageType::kNormal);
    EXPECT_EQ(text(signal::DecryptMessage(bg(), *bob.device, alice.address(), third->Data)), "good");

    auto dup = signal::DecryptMessage(bg(), *bob.device, alice.address(), third->Data);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().Is(signal::kErrOldCounter)) << dup.error().text();
    EXPECT_EQ(signal::kErrOldCounter.text(), "received message with old counter");

    auto late = signal::Encrypt(bg(), *bob.device, alice.address(), base::toBytes("after reopen"));
    ASSERT_TRUE(late);
    replay = late->Data;
    alice.container->Close();
    bob.container->Close();
  }

  // Everything the conversation needs came back from the two files.
  Peer alice = openPeer(dir, "alice", aliceID);
  Peer bob = openPeer(dir, "bob", bobID);
  EXPECT_EQ(text(signal::DecryptMessage(bg(), *alice.device, bob.address(), replay)), "after reopen");
  auto next = signal::Encrypt(bg(), *alice.device, bob.address(), base::toBytes("still working"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Type, signal::MessageType::kNormal);
  EXPECT_EQ(text(signal::DecryptMessage(bg(), *bob.device, alice.address(), next->Data)),
            "still working");

  // Bob reinstalls: same address, new identity. Alice must not silently trust it.
  Peer newBob = openPeer(dir, "bob-reinstalled", bobID);
  auto changed = signal::ProcessBundle(bg(), *alice.device, bob.address(), bundleOf(*newBob.device));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(signal::kErrUntrustedIdentity)) << changed.error().text();
  // A pkmsg from the new identity is refused the same way.
  Peer eve = openPeer(dir, "eve", NewADJID("333", 0, 3));
  ASSERT_TRUE(signal::ProcessBundle(bg(), *newBob.device, alice.address(), bundleOf(*alice.device)));
  auto forged = signal::Encrypt(bg(), *newBob.device, alice.address(), base::toBytes("it is me"));
  ASSERT_TRUE(forged);
  auto refused = signal::DecryptPreKeyMessage(bg(), *alice.device, bob.address(), forged->Data);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(signal::kErrUntrustedIdentity)) << refused.error().text();
}

TEST_F(SignalOverSQL, SenderKeyGroupMessageSurvivesReopen) {
  const std::string group = "120363000000000000@g.us";
  base::Bytes distribution;
  base::Bytes skmsg;
  {
    Peer alice = openPeer(dir, "alice", aliceID);
    Peer bob = openPeer(dir, "bob", bobID);
    signal::SenderKeyName name{group, alice.address()};

    auto early =
        signal::GroupEncrypt(bg(), *alice.device, name, base::toBytes("nobody has my key"));
    auto dist = signal::CreateSenderKeyDistribution(bg(), *alice.device, name);
    ASSERT_TRUE(dist) << dist.error().text();
    distribution = *dist;
    auto msg = signal::GroupEncrypt(bg(), *alice.device, name, base::toBytes("hello group"));
    ASSERT_TRUE(msg) << msg.error().text();
    skmsg = *msg;

    auto missing = signal::GroupDecrypt(bg(), *bob.device, name, skmsg);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(signal::kErrNoSenderKey)) << missing.error().text();
    // Encrypting before creating the own key is refused the same way.
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(signal::kErrNoSenderKey)) << early.error().text();

    ASSERT_TRUE(signal::ProcessSenderKeyDistribution(bg(), *bob.device, name, distribution));
    alice.container->Close();
    bob.container->Close();
  }
  Peer alice = openPeer(dir, "alice", aliceID);
  Peer bob = openPeer(dir, "bob", bobID);
  signal::SenderKeyName name{group, alice.address()};
  EXPECT_EQ(text(signal::GroupDecrypt(bg(), *bob.device, name, skmsg)), "hello group");
  auto more = signal::GroupEncrypt(bg(), *alice.device, name, base::toBytes("second"));
  ASSERT_TRUE(more);
  EXPECT_EQ(text(signal::GroupDecrypt(bg(), *bob.device, name, *more)), "second");
  auto again = signal::GroupDecrypt(bg(), *bob.device, name, *more);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(signal::kErrOldCounter)) << again.error().text();
}

TEST_F(SignalOverSQL, CachedSessionsAreWrittenOnlyByPutCachedSessions) {
  auto peers = testing::SQLPeers::Open(dir);
  ASSERT_TRUE(peers) << peers.error().text();
  Peer& alice = peers->alice;
  Peer& bob = peers->bob;

  std::string bobText = bob.address().String();
  auto stored = alice.device->Sessions->GetSession(bg(), bobText);
  ASSERT_TRUE(stored && stored->has_value());

  auto cached = alice.device->WithCachedSessions(bg(), {bobText, "999:0"});
  ASSERT_TRUE(cached) << cached.error().text();
  auto& [found, ctx] = *cached;
  EXPECT_TRUE(found[bobText]);
  EXPECT_FALSE(found["999:0"]);
  auto inCache = signal::Encrypt(ctx, *alice.device, bob.address(), base::toBytes("three"));
  ASSERT_TRUE(inCache);
  auto unchanged = alice.device->Sessions->GetSession(bg(), bobText);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(**unchanged, **stored) << "the database must not change before PutCachedSessions";

  ASSERT_TRUE(alice.device->PutCachedSessions(ctx));
  auto written = alice.device->Sessions->GetSession(bg(), bobText);
  ASSERT_TRUE(written);
  EXPECT_NE(**written, **stored);
  EXPECT_EQ(text(signal::DecryptMessage(bg(), *bob.device, alice.address(), inCache->Data)), "three");
}

TEST(SignalBinding, EncryptWithoutSessionAndGarbageMessagesAreErrors) {
  testing::DeviceDir dir;
  Peer alice = openPeer(dir, "alice", AliceID());
  SignalProtocolAddress stranger{"444", 0};
  auto enc = signal::Encrypt(bg(), *alice.device, stranger, base::toBytes("x"));
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().Is(signal::kErrNoSession));
  auto noSession = signal::DecryptMessage(bg(), *alice.device, stranger, base::toBytes("garbage"));
  EXPECT_FALSE(noSession);
  auto garbage = signal::DecryptPreKeyMessage(bg(), *alice.device, stranger, base::Bytes{0x33, 1, 2});
  ASSERT_FALSE(garbage);
  auto garbageGroup = signal::GroupDecrypt(bg(), *alice.device, {"g", stranger}, base::Bytes{});
  EXPECT_FALSE(garbageGroup);
}

TEST(SignalBinding, BundleWithBadSignatureIsRefused) {
  testing::DeviceDir dir;
  Peer alice = openPeer(dir, "alice", AliceID());
  Peer bob = openPeer(dir, "bob", BobID());
  signal::PreKeyBundle b = bundleOf(*bob.device);
  // Flipping one bit leaves the signature's length and the bundle's keys intact, so only signature
  // verification can refuse it.
  b.SignedPreKeySignature[10] ^= 1;
  EXPECT_FALSE(signal::ProcessBundle(bg(), *alice.device, bob.address(), b));
  // A refused bundle must not leave a session behind, or a later Encrypt would use it.
  auto has = alice.device->Sessions->HasSession(bg(), bob.address().String());
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST(SignalBinding, SignAndVerifyWithTypeBytePublicKey) {
  auto kp = signal::GenerateKeyPair();
  ASSERT_TRUE(kp);
  base::Bytes msg = base::toBytes("message");
  auto sig = signal::Sign(kp->Priv, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(signal::Verify(kp->Pub, msg, *sig));
  msg[0] ^= 1;
  EXPECT_FALSE(signal::Verify(kp->Pub, msg, *sig));
  base::Bytes serialized = signal::SerializePublicKey(kp->Pub);
  ASSERT_EQ(serialized.size(), 33u);
  EXPECT_EQ(serialized[0], 5);
}

}  // namespace
}  // namespace corvane
