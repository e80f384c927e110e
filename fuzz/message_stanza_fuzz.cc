// libFuzzer target for receiving: a decoded stanza goes through ParseMessageSource and
// ParseMessageInfo, then to the receiver (HandleReceipt for "receipt", HandleEncryptedMessage for
// every other tag) on a real device with a SQL store.
//
// An input is one mode byte followed by a frame payload (what Unpack reads). Mode bit 0 asks for
// a sealed stanza: "from" becomes one of two devices that hold a session with ours (bit 1 picks
// the own account's second device instead of a contact), and the byte content of every
// msg/pkmsg enc child is taken as the plaintext, padded and encrypted on that session, so the
// fuzzer reaches decryption, unpadding, decoding and the handling of what was decrypted.
// Random ciphertexts never get past the MAC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "corvane/binary/attrs.h"
#include "corvane/binary/decoder.h"
#include "corvane/log.h"
#include "corvane/message/info.h"
#include "corvane/message/padding.h"
#include "corvane/message/receiver.h"
#include "corvane/signal/signal.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/two_peers.h"

namespace {

using corvane::JID;
using corvane::Node;
namespace message = corvane::message;

constexpr std::size_t kFuzzInflateLimit = 1 << 20;
constexpr std::uint8_t kModeSealed = 1;
constexpr std::uint8_t kModeFromOwnDevice = 2;

[[noreturn]] void fail() { std::abort(); }

JID jid(std::string_view text) {
  auto parsed = corvane::ParseJID(text);
  if (!parsed) fail();
  return *parsed;
}

base::Context bg() { return base::Context::Background(); }

// The client as the receiver sees it: sent stanzas are kept, events counted, tasks run inline.
class FakeClient final : public message::ClientPort {
 public:
  explicit FakeClient(std::shared_ptr<corvane::Device> d) : device_(std::move(d)) {}
  std::shared_ptr<corvane::Device> device() override { return device_; }
  std::shared_ptr<corvane::Logger> log() override { return corvane::noopLogger(); }
  base::Time now() override { return base::Time::FromUnix(1'700'000'000); }
  base::Context backgroundContext() override { return bg(); }
  base::Status SendNode(const base::Context&, const Node& node) override {
    base::MutexLock lock(mu_);
    sent_.push_back(node);
    return {};
  }
  bool DispatchEvent(const corvane::Event& event) override {
    if (const auto* m = std::get_if<corvane::events::Message>(&event)) {
      // Unwrapping always leaves a message to show.
      if (m->RawMessage == nullptr || m->Message == nullptr) fail();
      if (m->IsViewOnceV2Extension && !m->IsViewOnceV2) fail();
      if (m->IsViewOnceV2 && !m->IsViewOnce) fail();
    }
    return false;
  }
  bool spawn(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool isActive() override { return false; }

  std::vector<Node> takeSent() {
    base::MutexLock lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::shared_ptr<corvane::Device> device_;
  base::Mutex mu_;
  std::vector<Node> sent_ GUARDED_BY(mu_);
};

// A device on a whatsapp.db in a temporary folder, and two senders holding a session with it:
// a contact and the account's phone, both by LID so that no LID-PN migration the
// fuzzer asks for can move their sessions away. Made once per process.
struct World {
  corvane::testing::DeviceDir dir;
  corvane::testing::DeviceDB db;
  message::OwnAddresses own;
  std::shared_ptr<corvane::Device> contact;
  std::shared_ptr<corvane::Device> ownDevice;
  std::unique_ptr<FakeClient> client;
  std::unique_ptr<message::Receiver> receiver;

  World() {
    auto opened = corvane::testing::DeviceDB::Open(dir, jid("1000:5@s.whatsapp.net"));
    if (!opened) fail();
    db = std::move(*opened);
    db.device->LID = jid("9000:5@lid");
    own = {.PN = *db.device->ID, .LID = db.device->LID};
    contact = sender("456:2@lid");
    ownDevice = sender("9000@lid");
    client = std::make_unique<FakeClient>(db.device);
    receiver = std::make_unique<message::Receiver>(*client);
    receiver->SynchronousAck = true;
  }

  // A sender whose session with our device is set up (its first prekey message read, so the
  // one-time prekey is used up before the next sender asks for one).
  std::shared_ptr<corvane::Device> sender(std::string_view address) {
    const JID id = jid(address);
    auto device = corvane::testing::NewMemoryDevice(id);
    if (!device) fail();
    auto bundle = corvane::testing::BundleOf(*db.device);
    if (!bundle) fail();
    const auto ours = db.device->ID->SignalAddress();
    if (!corvane::signal::ProcessBundle(bg(), **device, ours, *bundle)) fail();
    auto first = corvane::signal::Encrypt(bg(), **device, ours, base::toBytes("hello"));
    if (!first) fail();
    if (!corvane::signal::DecryptPreKeyMessage(bg(), *db.device, id.SignalAddress(),
                                                first->Data)) {
      fail();
    }
    return *device;
  }
};

World& world() {
  static World w;  // its folder is removed at exit
  return w;
}

// Padding with a fixed length keeps runs reproducible.
base::Result<std::uint8_t> fixedPadding() { return std::uint8_t{3}; }

// Encrypts the plaintexts of the msg/pkmsg children in order. Only stanzas the receiver will
// decrypt are sealed: a ciphertext never read would leave a gap in the session's counters.
void seal(Node& node, bool fromOwnDevice) {
  World& w = world();
  const std::shared_ptr<corvane::Device>& sender = fromOwnDevice ? w.ownDevice : w.contact;
  node.Attrs["from"] = *sender->ID;
  auto info = message::ParseMessageInfo(node, w.own, nullptr);
  if (!info) return;
  auto* children = std::get_if<std::vector<Node>>(&node.Content);
  if (children == nullptr) return;
  const auto ours = w.db.device->ID->SignalAddress();
  for (Node& enc : *children) {
    if (enc.Tag != "enc") continue;
    const std::string type = enc.AttrGetter().OptionalString("type");
    auto* plaintext = std::get_if<base::Bytes>(&enc.Content);
    if ((type != "msg" && type != "pkmsg") || plaintext == nullptr) continue;
    auto padded = message::PadPlaintext(*plaintext, fixedPadding);
    if (!padded) fail();
    auto ct = corvane::signal::Encrypt(bg(), *sender, ours, *padded);
    if (!ct) fail();
    enc.Content = std::move(ct->Data);
    enc.Attrs["type"] =
        std::string(ct->Type == corvane::signal::MessageType::kPreKey ? "pkmsg" : "msg");
  }
}

void checkSource(const corvane::MessageSource& src, const message::OwnAddresses& own) {
  if (src.IsGroup) {
    if (src.Chat.User.empty()) fail();
    if (src.Chat.Server != corvane::GroupServer && src.Chat.Server != corvane::BroadcastServer) {
      fail();
    }
  }
  if (src.IsFromMe && !own.isOwnUser(src.Sender)) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  auto unpacked = corvane::Unpack({data + 1, size - 1}, kFuzzInflateLimit);
  if (!unpacked) return 0;
  auto decoded = corvane::Unmarshal(unpacked->data());
  if (!decoded) return 0;
  Node node = std::move(*decoded);
  World& w = world();

  const bool sealed = (mode & kModeSealed) != 0;
  if (sealed && node.Tag != "receipt") seal(node, (mode & kModeFromOwnDevice) != 0);

  auto loose = message::ParseMessageSource(node, w.own, /*requireParticipant=*/false);
  if (loose) checkSource(*loose, w.own);
  auto strict = message::ParseMessageSource(node, w.own, /*requireParticipant=*/true);
  if (strict) {
    checkSource(*strict, w.own);
    if (!loose) fail();  // requiring more cannot make a stanza acceptable
  }
  auto info = message::ParseMessageInfo(node, w.own, nullptr);
  if (info) {
    if (!strict || static_cast<const corvane::MessageSource&>(*info) != *strict) fail();
    (void)info->SourceString();
  }

  if (node.Tag == "receipt") {
    w.receiver->HandleReceipt(bg(), node);
  } else {
    w.receiver->HandleEncryptedMessage(bg(), node);
  }

  // Each stanza is answered once: one ack, or one delivery receipt for a message. Only a failed
  // handling of the own phone's protocol message (possible when sealed) leaves it unanswered, for
  // the server to deliver it again; receipts of protocol messages ("hist_sync", "peer_msg" to the
  // own account) come on top.
  const std::string id = node.AttrGetter().OptionalString("id");
  const JID ownAccount = corvane::NewJID(w.own.PN.User, w.own.PN.Server);
  int answers = 0;
  for (const Node& sent : w.client->takeSent()) {
    const std::string type = sent.AttrGetter().OptionalString("type");
    const bool protocolReceipt =
        sent.Tag == "receipt" && (type == "hist_sync" || type == "peer_msg") &&
        sent.AttrGetter().OptionalJIDOrEmpty("to") == ownAccount;
    if (sent.Tag == "ack" || (sent.Tag == "receipt" && !protocolReceipt)) {
      ++answers;
      if (sent.AttrGetter().OptionalString("id") != id) fail();
    }
  }
  if (answers > 1) fail();
  if (answers == 0 && !sealed) fail();
  return 0;
}
