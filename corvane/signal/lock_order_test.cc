// The one lock order between the Signal library's lock and the database's write lock: a
// decryption transaction that uses the library, and a send outside any transaction that writes
// a new session, running at the same moment on one device.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "corvane/signal/signal.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/two_peers.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the database's busy timeout (10 s), which is how long a lock-order stall lasts.
constexpr auto kNoStall = 5s;

// The device as the Signal library sees it, except that the first store call (made with the
// library's lock held) says so and then waits a little for the other thread to be inside its
// transaction, so the two locks are taken in opposite orders whenever the code allows it.
class PausingStore : public signal::ProtocolStore {
 public:
  PausingStore(Device& d, base::Event& inLibrary, base::Event& inTransaction)
      : d_(d), inLibrary_(inLibrary), inTransaction_(inTransaction) {}

  KeyPair GetIdentityKeyPair() override { return d_.GetIdentityKeyPair(); }
  std::uint32_t GetLocalRegistrationID() override { return d_.GetLocalRegistrationID(); }
  base::Status SaveIdentity(const StoreContext& c, const std::string& a,
                            const keys::Key& k) override {
    pause();
    return d_.SaveIdentity(c, a, k);
  }
  base::Result<bool> IsTrustedIdentity(const StoreContext& c, const std::string& a,
                                       const keys::Key& k) override {
    pause();
    return d_.IsTrustedIdentity(c, a, k);
  }
  base::Result<std::optional<signal::PreKeyRecord>> LoadPreKey(const StoreContext& c,
                                                               std::uint32_t id) override {
    return d_.LoadPreKey(c, id);
  }
  base::Status RemovePreKey(const StoreContext& c, std::uint32_t id) override {
    return d_.RemovePreKey(c, id);
  }
  std::optional<signal::SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t id) override {
    return d_.LoadSignedPreKey(id);
  }
  base::Result<std::optional<base::Bytes>> LoadSession(const StoreContext& c,
                                                       const std::string& a) override {
    pause();
    return d_.LoadSession(c, a);
  }
  base::Status StoreSession(const StoreContext& c, const std::string& a,
                            base::Bytes r) override {
    return d_.StoreSession(c, a, std::move(r));
  }
  base::Result<bool> ContainsSession(const StoreContext& c, const std::string& a) override {
    pause();
    return d_.ContainsSession(c, a);
  }
  base::Status StoreSenderKey(const StoreContext& c, const signal::SenderKeyName& n,
                              base::Bytes r) override {
    return d_.StoreSenderKey(c, n, std::move(r));
  }
  base::Result<std::optional<base::Bytes>> LoadSenderKey(const StoreContext& c,
                                                         const signal::SenderKeyName& n) override {
    return d_.LoadSenderKey(c, n);
  }

 private:
  void pause() {
    if (paused_) return;
    paused_ = true;
    inLibrary_.set();
    inTransaction_.wait(base::Context::Background(), 300ms);
  }
  Device& d_;
  base::Event& inLibrary_;
  base::Event& inTransaction_;
  bool paused_ = false;
};

// Bob decrypts a message from alice in a decryption transaction whose handler also encrypts a
// reply (as a retry or an automatic answer does), while another task processes carol's bundle
// to send her a first message. Both must finish in the time of their own work; with the locks
// taken in opposite orders the send failed with "database is locked" after the busy timeout.
TEST(SignalLockOrder, DecryptionTransactionAndSendToAnotherPeerDoNotStall) {
  testing::DeviceDir dir;
  auto alice = testing::DeviceDB::Open(dir, testing::AliceID(), "alice");
  auto bob = testing::DeviceDB::Open(dir, testing::BobID(), "bob");
  auto carol = testing::DeviceDB::Open(dir, NewADJID("333", 0, 3), "carol");
  ASSERT_TRUE(alice && bob && carol);
  ASSERT_TRUE(testing::EstablishSession(*alice->device, *bob->device));
  auto bundle = testing::BundleOf(*carol->device);
  ASSERT_TRUE(bundle) << bundle.error().text();
  auto incoming = signal::Encrypt(base::Context::Background(), *alice->device, bob->address(),
                                  base::toBytes("where is my order?"));
  ASSERT_TRUE(incoming);

  for (bool sendFirst : {true, false}) {
    SCOPED_TRACE(sendFirst ? "send takes the library lock first" : "decryption begins first");
    if (!sendFirst) {
      // A fresh message and a fresh peer address for the second round.
      incoming = signal::Encrypt(base::Context::Background(), *alice->device, bob->address(),
                                 base::toBytes("hello again"));
      ASSERT_TRUE(incoming);
    }
    SignalProtocolAddress carolAddr = carol->address();
    if (!sendFirst) carolAddr.DeviceID = 7;
    base::Event inLibrary, inTransaction;
    PausingStore pausing(*bob->device, inLibrary, inTransaction);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    base::Status sent;
    auto start = Clock::now();
    std::thread sender([&] {
      if (!sendFirst) inTransaction.wait(ctx, 2s);
      sent = signal::ProcessBundle(ctx, pausing, carolAddr, *bundle);
    });
    // The send holds the library lock when the decryption transaction is begun.
    if (sendFirst) inLibrary.wait(ctx, 2s);
    auto received = bob->device->EventBuffer->DoDecryptionTxn(
        ctx, [&](const StoreContext& tx) -> base::Status {
          inTransaction.set();
          auto plain = signal::DecryptMessage(tx, *bob->device, alice->address(), incoming->Data);
          if (!plain) return base::Fail(plain.error());
          auto reply = signal::Encrypt(tx, *bob->device, alice->address(), base::toBytes("ok"));
          if (!reply) return base::Fail(reply.error());
          return {};
        });
    sender.join();
    auto took = Clock::now() - start;
    cancel();
    EXPECT_TRUE(received) << received.error().text();
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_LT(took, kNoStall) << "stalled for "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  }
}

}  // namespace
}  // namespace corvane
