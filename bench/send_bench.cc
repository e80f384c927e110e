// The client's own cost of sending one text: a contact with 3 devices while the own account has
// 2 more (its phone and another companion), so 5 copies. Measured through the real sender with
// its store on whatsapp.db, the server played in-process (the acknowledgement comes as soon as
// the stanza is encoded), with the sessions present and with every session fetched anew from a
// prekey bundle; against the bare Signal encryption of the same 5 copies in the same run, on the
// same database and on in-memory stores. The send with sessions is printed as a ratio of the
// floor on the same database beside its goal; the program exits 1 when it is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/goal.h"
#include "corvane/binary/attrs.h"
#include "corvane/binary/encoder.h"
#include "corvane/message/padding.h"
#include "corvane/message/send.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/signal/signal.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/two_peers.h"

namespace {

using namespace corvane;

base::Context bg() { return base::Context::Background(); }

// What the send adds to the encryptions and their store work (device lists, the stanza, its
// acknowledgement) stays below half of them.
constexpr double kSendGoal = 1.5;

// Unwraps a result or prints its error and aborts, so a failed step can't pass as a measurement.
// The value is moved out, which lets it return move-only types.
template <class T>
T must(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}
void must(base::Status st) {
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    std::abort();
  }
}

// The own account appears under two addresses, both for device 3. The contact's address carries no
// device number, because a send targets the whole account.
const JID kOwnPN = *ParseJID("213555000111:3@s.whatsapp.net");
const JID kOwnLID = *ParseJID("870000111:3@lid");
const JID kContact = *ParseJID("910000001@lid");

// The client, with the server answering every stanza at once.
class InstantServer final : public message::SendPort, private iq::Link {
 public:
  InstantServer(std::shared_ptr<Device> d, std::map<JID, std::shared_ptr<Device>> peers)
      : device_(std::move(d)),
        peers_(std::move(peers)),
        requests_(*this, base::realTimers(), noopLogger(), "bench-") {
    for (const auto& [address, _] : peers_) devices_[address.ToNonAD()].push_back(address);
  }
  std::shared_ptr<Device> device() override { return device_; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Timers& timers() override { return base::realTimers(); }
  bool DispatchEvent(const Event&) override { return false; }
  base::Result<std::unique_ptr<iq::Pending>> SendRequest(const base::Context& ctx,
                                                         const Node& node) override {
    return requests_.Send(ctx, node);
  }
  base::Status SendNode(const base::Context& ctx, const Node& node) override {
    return requests_.SendNode(ctx, node);
  }
  std::map<JID, signal::PreKeyBundle> fetchPreKeys(const base::Context&,
                                                   const std::vector<JID>& devices) override {
    std::map<JID, signal::PreKeyBundle> out;
    for (const JID& d : devices) out.emplace(d, must(testing::BundleOf(*peers_.at(d))));
    return out;
  }
  base::Result<std::vector<JID>> getUserDevices(const base::Context&,
                                                const std::vector<JID>& accounts) override {
    std::vector<JID> out;
    for (const JID& a : accounts) {
      const auto& list = devices_[a];
      out.insert(out.end(), list.begin(), list.end());
    }
    return out;
  }
  base::Result<JID> fetchLID(const base::Context&, const JID&) override { return JID{}; }
  void forgetDevices(const JID&) override {}
  bool qualifiesForTokens(const JID&) override { return false; }
  base::Result<std::optional<base::Bytes>> tokenFor(const base::Context&, const JID&) override {
    return std::nullopt;
  }
  std::optional<base::Bytes> csTokenFor(const base::Context&, const JID&) override {
    return std::nullopt;
  }
  bool shouldIssueToken(const base::Context&, const JID&) override { return false; }
  void issueTokenInBackground(const JID&, base::Time) override {}
  std::string participantListHash(const std::vector<JID>&) override { return ""; }

 private:
  base::Result<base::Bytes> WriteNode(const base::Context&, const Node& node) override {
    auto frame = Marshal(node);
    if (!frame) return base::Fail(frame.error());
    requests_.Deliver(
        Node{.Tag = "ack", .Attrs = {{"id", node.AttrGetter().OptionalString("id")}}});
    return frame;
  }
  base::Status WriteFrame(const base::Context&, std::span<const std::uint8_t>) override {
    return base::Failf("no drops here");
  }
  bool WaitForConnection(std::chrono::nanoseconds) override { return false; }

  std::shared_ptr<Device> device_;
  std::map<JID, std::shared_ptr<Device>> peers_;
  std::map<JID, std::vector<JID>> devices_;
  iq::Tracker requests_;
};

// Members are destroyed in reverse order, so the sender goes before the server it was built on,
// and the database before the directory it was opened in.
struct Setup {
  testing::DeviceDir dir;
  testing::DeviceDB db;
  std::map<JID, std::shared_ptr<Device>> peers;
  std::unique_ptr<InstantServer> server;
  std::unique_ptr<message::Sender> sender;
  proto::Message text;

  Setup() {
    db = must(testing::DeviceDB::Open(dir, kOwnPN));
    db.device->LID = kOwnLID;
    for (const char* d : {"910000001@lid", "910000001:1@lid", "910000001:2@lid", "870000111@lid",
                          "870000111:7@lid", "870000111:3@lid"}) {
      const JID address = *ParseJID(d);
      // The sending device gets no peer. That leaves five: three devices of the contact and two of
      // the own account, one for each encrypted copy.
      if (address == kOwnLID) continue;
      peers[address] = must(testing::NewMemoryDevice(address));
    }
    server = std::make_unique<InstantServer>(db.device, peers);
    // This very device is listed among the own account's devices, as the server lists it.
    sender = std::make_unique<message::Sender>(*server);
    text.set_conversation("Salam! Yes, we deliver to Oran. The price is 2500 DA with delivery.");
  }
  void send() { must(sender->SendMessage(bg(), kContact, text)); }
  // Clears the sessions of both accounts, the contact's and the own one, so that the next send has
  // to build all five again from bundles.
  void dropSessions() {
    must(db.device->Sessions->DeleteAllSessions(bg(), "910000001_1"));
    must(db.device->Sessions->DeleteAllSessions(bg(), "870000111_1"));
  }
};

void BM_SendWithSessions(benchmark::State& state) {
  Setup s;
  // This first send runs outside the timed loop and leaves the sessions in the store, so the loop
  // measures sends that find them there.
  s.send();  // sessions from bundles once
  for (auto _ : state) s.send();
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because CPU time would leave out any waiting on the database's storage.
BENCHMARK(BM_SendWithSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendWithBundleFetches(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    // Deleting the sessions is preparation and stays out of the figure; the bundles and the new
    // sessions fall inside the timed send.
    state.PauseTiming();
    s.dropSessions();
    state.ResumeTiming();
    s.send();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendWithBundleFetches)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare operation: the same 5 copies padded and encrypted, one Signal encrypt each, with the
// store work the send itself does: the sessions read with one query before and written with one
// after (Device::WithCachedSessions, PutCachedSessions). Without that each encryption would
// commit its own session write, and the floor would cost more than the send it bounds.
void bareEncrypt(benchmark::State& state, Device& from, const std::vector<SignalProtocolAddress>& to) {
  const std::string plain = Setup().text.SerializeAsString();
  const base::Bytes bytes(plain.begin(), plain.end());
  std::vector<std::string> addresses;
  for (const auto& address : to) addresses.push_back(address.String());
  for (auto _ : state) {
    auto [found, ctx] = must(from.WithCachedSessions(bg(), addresses));
    benchmark::DoNotOptimize(found);
    for (const auto& address : to) {
      auto padded = must(message::PadPlaintext(bytes));
      benchmark::DoNotOptimize(must(signal::Encrypt(ctx, from, address, padded)));
    }
    must(from.PutCachedSessions(ctx));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareEncryptSQL(benchmark::State& state) {
  Setup s;
  // Encrypting directly fetches no bundles, so a full send first creates the sessions in the
  // database. The addresses are then taken from the same peers.
  s.send();  // the sessions exist
  std::vector<SignalProtocolAddress> to;
  for (const auto& [address, _] : s.peers) to.push_back(address.SignalAddress());
  bareEncrypt(state, *s.db.device, to);
}
BENCHMARK(BM_BareEncryptSQL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareEncryptMemory(benchmark::State& state) {
  auto self = must(testing::NewMemoryDevice(kOwnLID));
  std::vector<SignalProtocolAddress> to;
  std::vector<std::shared_ptr<Device>> keep;
  for (const char* d : {"910000001@lid", "910000001:1@lid", "910000001:2@lid", "870000111@lid",
                        "870000111:7@lid"}) {
    auto peer = must(testing::NewMemoryDevice(*ParseJID(d)));
    // No sender is involved here, so each session is set up by hand from the peer's bundle before
    // timing starts. The five addresses match those in Setup, which leaves the store as the main
    // difference from BM_BareEncryptSQL.
    must(signal::ProcessBundle(bg(), *self, peer->ID->SignalAddress(), must(testing::BundleOf(*peer))));
    to.push_back(peer->ID->SignalAddress());
    // Holds the peer devices until the benchmark ends; otherwise each would lose this reference at
    // the end of its loop pass.
    keep.push_back(peer);
  }
  bareEncrypt(state, *self, to);
}
BENCHMARK(BM_BareEncryptMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velkor::bench::RunWithGoals(argc, argv, [](const auto& runs, auto& goals) {
    const double send = runs.Nanos("BM_SendWithSessions"), floor = runs.Nanos("BM_BareEncryptSQL");
    if (send == 0 || floor == 0) return;
    goals.Note("send with sessions", send / 1e6, "ms");
    goals.Note("bare encryptions on the same database", floor / 1e6, "ms");
    goals.Check("send with sessions", send / floor, velkor::bench::Better::kLower, kSendGoal,
                "x bare");
  });
}
