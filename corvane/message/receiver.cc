#include "corvane/message/receiver.h"

#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "corvane/binary/attrs.h"
#include "corvane/message/padding.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "corvane/signal/signal.h"
#include "corvane/util/hashutil.h"

namespace corvane::message {

const base::Error kErrAlreadyProcessed = base::Error::Sentinel("event was already processed");
const base::Error kErrBeingHandled = base::Error::Sentinel("event is being handled");

namespace {

constexpr std::string_view kNoName = "-";

// The device's Signal view with session writes dropped: a stateless prekey message is read
// without keeping the session it would start.
class StatelessSessions final : public signal::ProtocolStore {
 public:
  explicit StatelessSessions(Device& d) : d_(d) {}
  KeyPair GetIdentityKeyPair() override { return d_.GetIdentityKeyPair(); }
  std::uint32_t GetLocalRegistrationID() override { return d_.GetLocalRegistrationID(); }
  base::Status SaveIdentity(const StoreContext& ctx, const std::string& address,
                            const keys::Key& key) override {
    return d_.SaveIdentity(ctx, address, key);
  }
  base::Result<bool> IsTrustedIdentity(const StoreContext& ctx, const std::string& address,
                                       const keys::Key& key) override {
    return d_.IsTrustedIdentity(ctx, address, key);
  }
  base::Result<std::optional<signal::PreKeyRecord>> LoadPreKey(const StoreContext& ctx,
                                                               std::uint32_t id) override {
    return d_.LoadPreKey(ctx, id);
  }
  base::Status RemovePreKey(const StoreContext& ctx, std::uint32_t id) override {
    return d_.RemovePreKey(ctx, id);
  }
  std::optional<signal::SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t id) override {
    return d_.LoadSignedPreKey(id);
  }
  base::Result<std::optional<base::Bytes>> LoadSession(const StoreContext& ctx,
                                                       const std::string& address) override {
    return d_.LoadSession(ctx, address);
  }
  // Reports success so that decryption carries on, and keeps nothing. All the other calls reach
  // the device, the removal of a used prekey included.
  base::Status StoreSession(const StoreContext&, const std::string&, base::Bytes) override {
    return {};
  }
  base::Result<bool> ContainsSession(const StoreContext& ctx,
                                     const std::string& address) override {
    return d_.ContainsSession(ctx, address);
  }
  base::Status StoreSenderKey(const StoreContext& ctx, const signal::SenderKeyName& name,
                              base::Bytes record) override {
    return d_.StoreSenderKey(ctx, name, std::move(record));
  }
  base::Result<std::optional<base::Bytes>> LoadSenderKey(
      const StoreContext& ctx, const signal::SenderKeyName& name) override {
    return d_.LoadSenderKey(ctx, name);
  }

 private:
  Device& d_;
};

const base::Bytes* byteContent(const Node& node) {
  return std::get_if<base::Bytes>(&node.Content);
}

void copyAttr(const Node& from, Node& to, const char* key) {
  if (auto it = from.Attrs.find(key); it != from.Attrs.end()) to.Attrs[key] = it->second;
}

// The wrapper's message when it holds one.
const proto::Message* wrapped(bool has, const proto::FutureProofMessage& fp) {
  return has && fp.has_message() ? &fp.message() : nullptr;
}

}  // namespace

// ---- unwrapping ----

void Unwrap(events::Message& evt) {
  // Peels the wrappers in a fixed order, each at most once, setting a flag or the metadata for
  // what it finds. m walks down inside RawMessage, which is not changed. A view-once v2 message
  // inside an ephemeral one sets IsEphemeral, IsViewOnce and IsViewOnceV2 and ends at the content.
  const proto::Message* m = evt.RawMessage.get();
  if (m == nullptr) return;
  if (m->has_devicesentmessage() && m->devicesentmessage().has_message()) {
    const auto& dsm = m->devicesentmessage();
    evt.Info.DeviceSentMeta = DeviceSentMeta{.DestinationJID = dsm.destinationjid(),
                                             .Phash = dsm.phash()};
    m = &dsm.message();
  }
  if (auto* in = wrapped(m->has_botinvokemessage(), m->botinvokemessage())) {
    evt.IsBotInvoke = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_ephemeralmessage(), m->ephemeralmessage())) {
    evt.IsEphemeral = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_viewoncemessage(), m->viewoncemessage())) {
    evt.IsViewOnce = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_viewoncemessagev2(), m->viewoncemessagev2())) {
    evt.IsViewOnce = evt.IsViewOnceV2 = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_viewoncemessagev2extension(), m->viewoncemessagev2extension())) {
    evt.IsViewOnce = evt.IsViewOnceV2 = evt.IsViewOnceV2Extension = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_lottiestickermessage(), m->lottiestickermessage())) {
    evt.IsLottieSticker = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_documentwithcaptionmessage(), m->documentwithcaptionmessage())) {
    evt.IsDocumentWithCaption = true;
    m = in;
  }
  if (auto* in = wrapped(m->has_editedmessage(), m->editedmessage())) {
    evt.IsEdit = true;
    m = in;
  }
  if (m == evt.RawMessage.get()) {
    evt.Message = evt.RawMessage;
    return;
  }
  // The content is copied because the context info may have to be added from the outermost level,
  // where readers of Message would not see it.
  auto out = std::make_shared<proto::Message>(*m);
  if (!out->has_messagecontextinfo() && evt.RawMessage->has_messagecontextinfo()) {
    *out->mutable_messagecontextinfo() = evt.RawMessage->messagecontextinfo();
  }
  evt.Message = std::move(out);
}

// ---- the receiver ----

// Marks one ciphertext as being handled for as long as it lives.
class Receiver::HandlingClaim {
 public:
  HandlingClaim() = default;
  HandlingClaim(Receiver& r, const Hash32& hash) : r_(&r), hash_(hash) {}
  HandlingClaim(HandlingClaim&& o) noexcept : r_(std::exchange(o.r_, nullptr)), hash_(o.hash_) {}
  HandlingClaim& operator=(HandlingClaim&& o) noexcept {
    if (this != &o) {
      release();
      r_ = std::exchange(o.r_, nullptr);
      hash_ = o.hash_;
    }
    return *this;
  }
  ~HandlingClaim() { release(); }

  // False when the ciphertext is being handled already.
  static bool Take(Receiver& r, const Hash32& hash) {
    base::MutexLock lock(r.handlingMu_);
    return r.handling_.insert(hash).second;
  }

 private:
  void release() {
    if (r_ == nullptr) return;
    base::MutexLock lock(r_->handlingMu_);
    r_->handling_.erase(hash_);
    r_ = nullptr;
  }

  Receiver* r_ = nullptr;
  Hash32 hash_{};
};

struct Receiver::Decrypted {
  base::Bytes plaintext;
  Hash32 hash{};
  HandlingClaim claim;
};

Receiver::Receiver(ClientPort& client) : client_(client), log_(client.log()) {}
Receiver::~Receiver() = default;

OwnAddresses Receiver::own() {
  auto device = client_.device();
  return OwnAddresses{.PN = device->ID.value_or(JID{}), .LID = device->LID};
}

// Runs fn as a task the client owns, or at once when SynchronousAck is set, in which case the
// caller waits for it. The tasks passed here capture this, so the receiver must outlive them.
void Receiver::background(std::function<void()> fn) {
  if (SynchronousAck) {
    fn();
    return;
  }
  if (!client_.spawn(std::move(fn))) log_->Debugf("Client is closing, reply not sent");
}

// Mirrors the stanza's addressing back at the server: from becomes to, and class names the kind of
// stanza. The error attribute appears only for a non-zero code, so 0 means a plain ack.
void Receiver::sendAck(const Node& node, int error) {
  Node ack{.Tag = "ack"};
  ack.Attrs["class"] = node.Tag;
  copyAttr(node, ack, "id");
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) ack.Attrs["to"] = it->second;
  copyAttr(node, ack, "participant");
  copyAttr(node, ack, "recipient");
  // A message ack goes without the type; other stanzas, such as receipts, get theirs back.
  if (node.Tag != "message") copyAttr(node, ack, "type");
  if (error != 0) ack.Attrs["error"] = std::to_string(error);
  if (auto st = client_.SendNode(client_.backgroundContext(), ack); !st) {
    log_->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag,
                node.AttrGetter().OptionalString("id"), st.error());
  }
}

// The success reply of decryptMessages. For own messages the type is peer_msg or sender; for
// others it is inactive while the client has not announced itself available, and absent once it
// has.
void Receiver::sendMessageReceipt(const MessageInfo& info, const Node& node) {
  Node receipt{.Tag = "receipt", .Attrs = {{"id", info.ID}}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) receipt.Attrs["to"] = it->second;
  copyAttr(node, receipt, "recipient");
  copyAttr(node, receipt, "participant");
  if (info.IsFromMe) {
    receipt.Attrs["type"] = std::string(info.Type == "peer_msg" ? "peer_msg" : "sender");
  } else if (!client_.isActive()) {
    receipt.Attrs["type"] = std::string("inactive");
  }
  if (auto st = client_.SendNode(client_.backgroundContext(), receipt); !st) {
    log_->Warnf("Failed to send receipt for {}: {}", info.ID, st.error());
  }
}

base::Status Receiver::SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                                  const std::string& type) {
  // Without an id there is nothing to acknowledge, which counts as success.
  if (id.empty()) return {};
  auto device = client_.device();
  if (!device->ID) return base::Fail(kErrNoDeviceJID);
  const JID to = NewJID(device->ID->User, device->ID->Server);
  return client_.SendNode(ctx, Node{.Tag = "receipt",
                                    .Attrs = {{"id", id}, {"type", type}, {"to", to}}});
}

void Receiver::DeleteOldBufferedHashes(const base::Context& ctx) {
  if (auto st = client_.device()->EventBuffer->DeleteOldBufferedHashes(ctx); !st) {
    log_->Warnf("Failed to delete old event buffer entries: {}", st.error());
  }
}

// Takes the pair in either order and ignores it unless one side is a LID and the other a phone
// number, so callers need not check.
void Receiver::storeLIDPNMapping(const base::Context& ctx, const JID& first, const JID& second) {
  JID lid;
  JID pn;
  if (first.Server == HiddenUserServer && second.Server == DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == DefaultUserServer && second.Server == HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (auto st = client_.device()->LIDs->PutLIDMapping(ctx, lid.ToNonAD(), pn.ToNonAD()); !st) {
    log_->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(), pn.String(),
                 st.error());
  }
}

// Saves the name under the sender's address and, when known, under the alternate one, then
// dispatches one event for both. Without a change it stops after the first write, so a name
// repeated in message after message causes no further events.
void Receiver::updatePushName(const base::Context& ctx, std::shared_ptr<const MessageInfo> info) {
  auto device = client_.device();
  const JID user = info->Sender.ToNonAD();
  auto change = device->Contacts->PutPushName(ctx, user, info->PushName);
  if (!change) {
    log_->Errorf("Failed to save push name of {} in device store: {}", user.String(),
                 change.error());
    return;
  }
  if (!change->Changed) return;
  JID alt = info->SenderAlt.ToNonAD();
  // The stanza did not name the other address, so the store is asked. A failed lookup just leaves
  // alt empty, and the event goes out without it.
  if (alt.IsZero()) {
    if (auto found = device->GetAltJID(ctx, user); found) alt = *found;
  }
  if (!alt.IsZero()) {
    if (auto st = device->Contacts->PutPushName(ctx, alt, info->PushName); !st) {
      log_->Errorf("Failed to save push name of {} in device store: {}", alt.String(),
                   st.error());
    }
  }
  log_->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(),
               change->Previous, info->PushName);
  client_.DispatchEvent(events::PushName{.JID = user,
                                         .JIDAlt = alt,
                                         .Message = info,
                                         .OldPushName = change->Previous,
                                         .NewPushName = info->PushName});
}

// The entry point for a message stanza. The address pair it names is stored before decryption,
// because decryptionAddress may have to look up a sender's LID in that same store.
void Receiver::HandleEncryptedMessage(const base::Context& ctx, const Node& node) {
  auto parsed = ParseMessageInfo(node, own(), log_.get());
  if (!parsed) {
    log_->Warnf("Failed to parse message: {}", parsed.error());
    sendAck(node, kAckUnparsable);
    return;
  }
  MessageInfo& info = *parsed;
  if (!info.SenderAlt.IsZero()) {
    storeLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsZero()) {
    storeLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  if (!info.PushName.empty() && info.PushName != kNoName) {
    // The task may outlive info, which is moved into decryptMessages below, so it gets a copy.
    auto shared = std::make_shared<const MessageInfo>(info);
    const base::Context bg = client_.backgroundContext();
    if (!client_.spawn([this, bg, shared] { updatePushName(bg, shared); })) {
      log_->Debugf("Client is closing, push name not stored");
    }
  }
  info.StanzaTag = node.Tag;
  if (info.Chat.Server == NewsletterServer) {
    handlePlaintextMessage(ctx, info, node);
  } else {
    decryptMessages(ctx, std::move(info), node);
  }
}

// For newsletters, whose content is not encrypted. The ack is queued first and is a plain one
// whatever the content turns out to be, so an unreadable message gets no error code. The handlers'
// result is likewise not used.
void Receiver::handlePlaintextMessage(const base::Context& ctx, const MessageInfo& info,
                                      const Node& node) {
  background([this, node] { sendAck(node, 0); });
  const auto plaintext = node.GetOptionalChildByTag("plaintext");
  const base::Bytes* bytes = plaintext.found ? byteContent(plaintext.node) : nullptr;
  if (bytes == nullptr) {
    log_->Warnf("Plaintext message from {} doesn't have byte content", info.SourceString());
    return;
  }
  auto msg = std::make_shared<proto::Message>();
  if (!msg->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    log_->Warnf("Error unmarshaling plaintext message from {}: {}", info.SourceString(),
                "not a message");
    return;
  }
  storeMessageSecret(ctx, info, *msg);
  events::Message evt{.Info = info, .RawMessage = msg};
  if (const auto meta = node.GetOptionalChildByTag("meta"); meta.found) {
    auto ag = meta.node.AttrGetter();
    events::Message::NewsletterMessageMeta nm{.EditTS = ag.UnixMilli("msg_edit_t"),
                                              .OriginalTS = ag.UnixTime("original_msg_t")};
    if (ag.OK()) {
      evt.NewsletterMeta = nm;
    } else {
      log_->Warnf("Failed to parse <meta> node in {}: {}", info.ID, *ag.Error());
    }
  }
  Unwrap(evt);
  client_.DispatchEvent(evt);
}

// For a stanza that announces a message without its content. The handlers hear of it first; if one
// fails, neither ack nor resend request goes out. Otherwise the phone is asked for the message and
// the stanza is acknowledged, in that order within one task.
void Receiver::handleUnavailable(const base::Context& ctx, const MessageInfo& info,
                                 const Node& node, const Node& unavailable) {
  auto ag = unavailable.AttrGetter();
  const std::string type = ag.String("type");
  log_->Warnf("Unavailable message {} from {} (type: \"{}\")", info.ID, info.SourceString(), type);
  const bool failed = client_.DispatchEvent(
      events::UndecryptableMessage{.Info = info, .IsUnavailable = true, .UnavailableType = type});
  if (failed) {
    log_->Warnf("Handler for unavailable message {} failed", info.ID);
    return;
  }
  (void)ctx;
  background([this, info, node] {
    requestPlaceholderResend(client_.backgroundContext(), info);
    sendAck(node, 0);
  });
}

void Receiver::migrateSessions(const base::Context& ctx, const JID& pn, const JID& lid) {
  if (auto st = client_.device()->Sessions->MigratePNToLID(ctx, pn, lid); !st) {
    log_->Errorf("Failed to migrate signal store from {} to {}: {}", pn.String(), lid.String(),
                 st.error());
  }
}

// Picks the address whose session decrypts the message. Senders given by phone number are switched
// to their LID when one is known, migrating sessions first, because decryption looks under the
// returned address. info.SenderAlt may be filled in as a side effect, and
// handleSenderKeyDistribution relies on it to pick the same address.
JID Receiver::decryptionAddress(const base::Context& ctx, MessageInfo& info) {
  if (info.Sender.Server != DefaultUserServer || info.Sender.IsBot()) return info.Sender;
  if (info.SenderAlt.Server == HiddenUserServer) {
    migrateSessions(ctx, info.Sender, info.SenderAlt);
    return info.SenderAlt;
  }
  auto lid = client_.device()->LIDs->GetLIDForPN(ctx, info.Sender);
  if (!lid) {
    log_->Errorf("Failed to get LID for {}: {}", info.Sender.String(), lid.error());
    return info.Sender;
  }
  if (lid->IsZero()) {
    log_->Debugf("No LID found for {}", info.Sender.String());
    return info.Sender;
  }
  JID deviceLID = lid->ToNonAD();
  // The LID is looked up for the user, while sessions belong to devices: a sender on device 3
  // gives device 3 of the LID.
  deviceLID.Device = info.Sender.Device;
  migrateSessions(ctx, info.Sender, deviceLID);
  info.SenderAlt = deviceLID;
  return deviceLID;
}

base::Result<Receiver::Decrypted> Receiver::decryptBuffered(
    const base::Context& ctx, const Node& enc, base::Time serverTime,
    const std::function<base::Result<base::Bytes>(const StoreContext&, const base::Bytes&)>&
        decrypt) {
  const base::Bytes* content = byteContent(enc);
  if (content == nullptr) return base::Failf("message content is not a byte slice");
  auto device = client_.device();
  Decrypted out;
  out.hash = hashutil::SHA256({*content});
  if (!HandlingClaim::Take(*this, out.hash)) return base::Fail(kErrBeingHandled);
  out.claim = HandlingClaim(*this, out.hash);
  auto st = device->EventBuffer->DoDecryptionTxn(ctx, [&](const StoreContext& tx) -> base::Status {
    auto buffered = device->EventBuffer->GetBufferedEvent(tx, out.hash);
    if (!buffered) return base::Fail(buffered.error());
    if (*buffered) {
      if ((*buffered)->Plaintext.empty()) return base::Fail(kErrAlreadyProcessed);
      out.plaintext = std::move((*buffered)->Plaintext);
      return {};
    }
    auto plaintext = decrypt(tx, *content);
    if (!plaintext) return base::Fail(plaintext.error());
    auto unpadded = UnpadPlaintext(*plaintext);
    if (!unpadded) {
      return base::Fail(
          base::Wrapf(unpadded.error(), "failed to unpad message: {}", unpadded.error()));
    }
    if (auto put = device->EventBuffer->PutBufferedEvent(tx, out.hash, *unpadded, serverTime);
        !put) {
      return put;
    }
    out.plaintext = std::move(*unpadded);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Decrypts a pkmsg, which can start a session, or a msg, which needs an existing one. Errors are
// wrapped, not replaced, so that decryptMessages can still recognise the Signal error with Is.
base::Result<Receiver::Decrypted> Receiver::decryptDM(const base::Context& ctx, const Node& enc,
                                                      const JID& from, bool isPreKey,
                                                      base::Time serverTime) {
  auto device = client_.device();
  const SignalProtocolAddress address = from.SignalAddress();
  const std::string addressText = address.String();
  const bool stateless = isPreKey && enc.AttrGetter().OptionalString("state") == "false";
  if (stateless) {
    log_->Debugf("Not storing session from stateless prekey message from {}", from.String());
  }
  return decryptBuffered(ctx, enc, serverTime, [&](const StoreContext& tx,
                                                   const base::Bytes& content)
                                                   -> base::Result<base::Bytes> {
    if (!isPreKey) {
      auto plaintext = signal::DecryptMessage(tx, *device, address, content);
      if (!plaintext) {
        return base::Fail(base::Wrapf(plaintext.error(), "failed to decrypt normal message: {}",
                                      plaintext.error()));
      }
      return plaintext;
    }
    StatelessSessions statelessStore(*device);
    signal::ProtocolStore& store =
        stateless ? static_cast<signal::ProtocolStore&>(statelessStore) : *device;
    auto plaintext = signal::DecryptPreKeyMessage(tx, store, address, content);
    // The sender's identity key differs from the stored one, as after a reinstall. With
    // AutomaticIdentityTrust set, the old identity and the session that went with it are removed
    // and the same content is decrypted once more; otherwise the error goes back to the caller.
    if (!plaintext && plaintext.error().Is(signal::kErrUntrustedIdentity) &&
        AutomaticIdentityTrust) {
      log_->Warnf(
          "Got {} error while trying to decrypt prekey message from {}, clearing stored "
          "identity and retrying",
          plaintext.error(), addressText);
      if (auto d = device->Identities->DeleteIdentity(tx, addressText); !d) {
        auto inner = base::Wrapf(d.error(), "failed to delete identity: {}", d.error());
        return base::Fail(base::Wrapf(inner, "failed to clear untrusted identity: {}", inner));
      }
      if (auto d = device->Sessions->DeleteSession(tx, addressText); !d) {
        auto inner = base::Wrapf(d.error(), "failed to delete session: {}", d.error());
        return base::Fail(base::Wrapf(inner, "failed to clear untrusted identity: {}", inner));
      }
      // Handlers are told through background(), before the retry, so the event does not depend on
      // whether the retry succeeds.
      const events::IdentityChange change{
          .JID = from, .Timestamp = client_.now(), .Implicit = true};
      background([this, change] { client_.DispatchEvent(change); });
      plaintext = signal::DecryptPreKeyMessage(tx, store, address, content);
    }
    if (!plaintext) {
      return base::Fail(base::Wrapf(plaintext.error(), "failed to decrypt prekey message: {}",
                                    plaintext.error()));
    }
    return plaintext;
  });
}

base::Result<Receiver::Decrypted> Receiver::decryptGroup(const base::Context& ctx,
                                                         const Node& enc, const JID& chat,
                                                         const JID& from, base::Time serverTime) {
  auto device = client_.device();
  // Sender keys are kept per group and sender address; the name must match the one
  // handleSenderKeyDistribution stores under, or the key is not found.
  const signal::SenderKeyName name{.GroupID = chat.String(), .Sender = from.SignalAddress()};
  return decryptBuffered(ctx, enc, serverTime, [&](const StoreContext& tx,
                                                   const base::Bytes& content)
                                                   -> base::Result<base::Bytes> {
    auto plaintext = signal::GroupDecrypt(tx, *device, name, content);
    if (!plaintext) {
      return base::Fail(base::Wrapf(plaintext.error(), "failed to decrypt group message: {}",
                                    plaintext.error()));
    }
    return plaintext;
  });
}

// Called once a payload needs no further work. If clearing fails, a redelivered stanza would find
// the plaintext again and be handled a second time.
void Receiver::clearBuffered(const base::Context& ctx, const Decrypted& d) {
  if (auto st = client_.device()->EventBuffer->ClearBufferedEventPlaintext(ctx, d.hash); !st) {
    log_->Warnf("Failed to clear buffered event plaintext: {}", st.error());
  }
}

void Receiver::decryptMessages(const base::Context& ctx, MessageInfo info, const Node& node) {
  try {
    const auto unavailable = node.GetOptionalChildByTag("unavailable");
    if (unavailable.found && node.GetChildrenByTag("enc").empty()) {
      handleUnavailable(ctx, info, node, unavailable.node);
      return;
    }
    const JID from = decryptionAddress(ctx, info);
    bool handled = false;
    bool elsewhere = false;  // a ciphertext of this stanza is being handled by another handler
    bool hadDirectMessage = false;
    bool lastUndecodable = false;
    for (const Node& enc : node.GetChildren()) {
      if (enc.Tag != "enc") continue;
      auto ag = enc.AttrGetter();
      const std::string encType = ag.OptionalString("type");
      if (encType.empty()) continue;
      base::Result<Decrypted> decrypted = base::Failf("");
      if (encType == "pkmsg" || encType == "msg") {
        hadDirectMessage = true;
        decrypted = decryptDM(ctx, enc, from, encType == "pkmsg", info.Timestamp);
      } else if (encType == "skmsg" && info.IsGroup) {
        decrypted = decryptGroup(ctx, enc, info.Chat, from, info.Timestamp);
      } else {
        log_->Warnf("Unhandled encrypted message (type {}) from {}", encType,
                    info.SourceString());
        continue;
      }
      if (!decrypted) {
        const base::Error& err = decrypted.error();
        if (err.Is(kErrBeingHandled)) {
          log_->Infof("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err);
          elsewhere = true;
          continue;
        }
        if (err.Is(kErrAlreadyProcessed)) {
          log_->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err);
          handled = true;
          continue;
        }
        if (err.Is(signal::kErrOldCounter)) {
          log_->Warnf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err);
          handled = true;
          continue;
        }
        decryptionFailed(ctx, info, node, enc, err, hadDirectMessage);
        return;
      }
      handled = true;
      const int retryCount = static_cast<int>(ag.OptionalInt("count"));
      const std::int64_t version = ag.Int("v");
      if (version == 2) {
        auto msg = std::make_shared<proto::Message>();
        if (!msg->ParseFromArray(decrypted->plaintext.data(),
                                 static_cast<int>(decrypted->plaintext.size()))) {
          log_->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                      "not a message");
          lastUndecodable = true;
          clearBuffered(ctx, *decrypted);
          continue;
        }
        lastUndecodable = false;
        if (!handleDecryptedMessage(ctx, info, std::move(msg), retryCount)) {
          log_->Warnf("Handler for {} failed", info.ID);
          return;
        }
      } else if (version == 3) {
        log_->Debugf("Ignoring application payload of {} from {}", info.ID, info.SourceString());
      } else {
        log_->Warnf("Unknown version {} in decrypted message from {}", version,
                    info.SourceString());
      }
      clearBuffered(ctx, *decrypted);
    }
    // The handler that holds the rest answers the server for this message.
    if (elsewhere) return;
    background([this, handled, lastUndecodable, info, node] {
      if (!handled) {
        sendAck(node, kAckNoEnc);
      } else if (lastUndecodable) {
        sendAck(node, kAckBadPayload);
      } else {
        sendMessageReceipt(info, node);
      }
    });
  } catch (const std::exception& e) {
    log_->Errorf("Message decryption for {} panicked: {}\n{}", info.ID, e.what(), "");
    background([this, node] { sendAck(node, 0); });
  }
}

// Reports the failure to the handlers, then asks for the message again. decryptMessages returns
// right after this call, so it runs at most once per stanza and later enc children are not tried.
void Receiver::decryptionFailed(const base::Context& ctx, const MessageInfo& info,
                                const Node& node, const Node& enc, const base::Error& err,
                                bool hadDirectMessage) {
  log_->Warnf("Error decrypting message {} from {}: {}", info.ID, info.SourceString(), err);
  // A decryption that was cancelled says nothing about the message, so neither event nor ack goes
  // out.
  if (ctx.done() || err.Is(base::kErrCanceled)) return;
  const std::string encType = enc.AttrGetter().OptionalString("type");
  // A group message whose stanza held no direct part before it and whose sender key is missing is
  // reported as unavailable, not as broken; the flag also goes to the retry receipt.
  const bool isUnavailable =
      encType == "skmsg" && !hadDirectMessage && err.Is(signal::kErrNoSenderKey);
  std::string failMode = enc.AttrGetter().OptionalString("decrypt-fail");
  if (failMode.empty()) {
    if (const auto meta = node.GetOptionalChildByTag("meta"); meta.found) {
      failMode = meta.node.AttrGetter().OptionalString("decrypt-fail");
    }
  }
  const bool failed = client_.DispatchEvent(events::UndecryptableMessage{
      .Info = info, .IsUnavailable = isUnavailable, .DecryptFailMode = failMode});
  if (failed) {
    log_->Warnf("Handler for undecryptable message {} failed", info.ID);
    return;
  }
  if (encType == "msmsg") {
    background([this, node] { sendAck(node, kAckBotUndecryptable); });
    return;
  }
  background([this, info, node, isUnavailable] {
    if (SendRetryReceipt) {
      SendRetryReceipt(client_.backgroundContext(), node, info, isUnavailable);
    } else {
      log_->Debugf("No retry receipt sender, not asking {} to resend {}", info.SourceString(),
                   info.ID);
    }
  });
  background([this, node] { sendAck(node, 0); });
}

// Handles one decrypted payload: first what it changes in the store, then the event. Sender keys
// and protocol content are thus taken in before handlers see the message. Returns false when a
// handler failed, which makes decryptMessages leave the stanza without a receipt.
bool Receiver::handleDecryptedMessage(const base::Context& ctx, const MessageInfo& info,
                                      std::shared_ptr<proto::Message> msg, int retryCount) {
  storeMessageSecret(ctx, info, *msg);
  const proto::Message* inner = msg.get();
  if (inner->has_devicesentmessage() && inner->devicesentmessage().has_message()) {
    inner = &inner->devicesentmessage().message();
  }
  if (inner->has_senderkeydistributionmessage()) {
    handleSenderKeyDistribution(ctx, info, *inner);
  }
  // Protocol content can change keys and mappings, so it is acted on only when the message comes
  // from the own account.
  if (inner->has_protocolmessage() && info.IsFromMe) {
    if (!handleProtocolMessage(ctx, info, *inner)) return false;
  }
  events::Message evt{.Info = info, .RetryCount = retryCount, .RawMessage = std::move(msg)};
  Unwrap(evt);
  // DispatchEvent returns true on failure, this method true on success.
  return !client_.DispatchEvent(evt);
}

void Receiver::storeMessageSecret(const base::Context& ctx, const MessageInfo& info,
                                  const proto::Message& msg) {
  if (!msg.has_messagecontextinfo() || msg.messagecontextinfo().messagesecret().empty()) return;
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  const auto bytes = base::asBytes(secret);
  if (auto st = client_.device()->MsgSecrets->PutMessageSecret(ctx, info.Chat, info.Sender,
                                                               info.ID, bytes);
      !st) {
    log_->Errorf("Failed to store message secret key for {}: {}", info.ID, st.error());
  } else {
    log_->Debugf("Stored message secret key for {}", info.ID);
  }
}

void Receiver::handleSenderKeyDistribution(const base::Context& ctx, const MessageInfo& info,
                                           const proto::Message& msg) {
  const auto& skdm = msg.senderkeydistributionmessage();
  if (!info.IsGroup) {
    log_->Debugf("Got sender key distribution message in non-group chat {} from {} (skdm group "
                 "ID {})",
                 info.Chat.String(), info.Sender.String(), skdm.groupid());
    return;
  }
  JID sender = info.Sender;
  if (info.Sender.Server == DefaultUserServer && info.SenderAlt.Server == HiddenUserServer) {
    sender = info.SenderAlt;
  }
  const signal::SenderKeyName name{.GroupID = info.Chat.String(),
                                   .Sender = sender.SignalAddress()};
  const std::string& raw = skdm.axolotlsenderkeydistributionmessage();
  auto device = client_.device();
  auto st = signal::ProcessSenderKeyDistribution(ctx, *device, name, base::asBytes(raw));
  if (!st) {
    log_->Errorf("Failed to process sender key distribution message from {} for {}: {}",
                 sender.String(), info.Chat.String(), st.error());
    return;
  }
  log_->Debugf("Processed sender key distribution message from {} in {}", sender.String(),
               info.Chat.String());
}

}  // namespace corvane::message
