#include "corvane/message/send.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.h"
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/message/info.h"
#include "corvane/message/padding.h"
#include "corvane/proto/adv.pb.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/util/hashutil.h"

namespace corvane::message {

// Fixed errors that are returned bare or wrapped with the details of the case. A wrapped one keeps
// the sentinel as its cause, to be matched with Is rather than by its text.
const base::Error kErrRecipientNotOnWhatsApp = base::Error::Sentinel("recipient is not on WhatsApp");
const base::Error kErrRecipientADJID =
    base::Error::Sentinel("message recipient must be a user JID with no device part");
const base::Error kErrMessageTimedOut =
    base::Error::Sentinel("timed out waiting for message send response");
const base::Error kErrServerReturnedError = base::Error::Sentinel("server returned error");
const base::Error kErrUnknownServer = base::Error::Sentinel("can't send message to unknown server");
const base::Error kErrNoSignalSession =
    base::Error::Sentinel("can't encrypt message for device: no signal session established");

namespace {

// The content inside the wrappers that do not change what kind of message it is.
const proto::Message& lookThrough(const proto::Message& msg) {
  const proto::Message* m = &msg;
  // Each step reads `m` as the one before left it, so a view-once wrapper around an ephemeral one
  // is opened down to the inner message. A wrapper with no message inside is not entered. The
  // result points into `msg` and lives only as long as it does.
  auto step = [&](bool has, const proto::FutureProofMessage& fp) {
    if (has && fp.has_message()) m = &fp.message();
  };
  step(m->has_viewoncemessage(), m->viewoncemessage());
  step(m->has_viewoncemessagev2(), m->viewoncemessagev2());
  step(m->has_viewoncemessagev2extension(), m->viewoncemessagev2extension());
  step(m->has_lottiestickermessage(), m->lottiestickermessage());
  step(m->has_ephemeralmessage(), m->ephemeralmessage());
  step(m->has_documentwithcaptionmessage(), m->documentwithcaptionmessage());
  return *m;
}

}  // namespace

// ---- message ids and stanza attributes ----

std::string GenerateMessageID(const std::optional<JID>& own, base::Time now) {
  std::string data(8, '\0');
  const auto secs = static_cast<std::uint64_t>(now.unix());
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>(secs >> (56 - 8 * i));
  if (own) data += own->User + "@" + std::string(LegacyUserServer);
  std::array<std::uint8_t, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // The time and a process-wide counter still keep ids apart if the source ever fails.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = ++counter;
    for (int i = 0; i < 8; ++i) random[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  data.append(random.begin(), random.end());
  const auto digest = hashutil::SHA256({base::asBytes(data)});
  std::string id = "3EB0";
  for (int i = 0; i < 9; ++i) id += fmt::format("{:02X}", digest[i]);
  return id;
}

// Names the media for the `mediatype` attribute, looking through wrappers first. The first match
// wins, and an empty result means that the attribute is left out. A voice note gives `ptt`, other
// audio `audio`; text counts as `url` only when it has a title.
std::string MessageMediaType(const proto::Message& msg) {
  const proto::Message& m = lookThrough(msg);
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

// Sets the stanza's `type`. Reactions and polls are tested first; after them, anything with a
// media type is `media`. A text with a titled link is therefore `media` here and `url` in
// `mediatype`, while a bare text is `text`.
std::string MessageStanzaType(const proto::Message& msg) {
  const proto::Message& m = lookThrough(msg);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  if (!MessageMediaType(msg).empty()) return "media";
  return "text";
}

// Gives the `edit` attribute for messages that change an earlier one, or an empty string for the
// rest. Deleting an own message gives `7` and deleting someone else's `8`. Taking back a reaction,
// which is a reaction with empty text, also gives `7`.
std::string MessageEditAttribute(const proto::Message& msg) {
  const proto::Message* m = &msg;
  if (m->has_editedmessage() && m->editedmessage().has_message()) m = &m->editedmessage().message();
  // A protocol message with a key is decided completely in this block. Types other than a revoke
  // or a full edit give an empty string and never reach the checks below.
  if (m->has_protocolmessage() && m->protocolmessage().has_key()) {
    const auto& pm = m->protocolmessage();
    if (pm.has_type() && pm.type() == proto::ProtocolMessage::REVOKE) {
      return pm.key().fromme() ? "7" : "8";
    }
    if (pm.has_type() && pm.type() == proto::ProtocolMessage::MESSAGE_EDIT &&
        pm.has_editedmessage()) {
      return "1";
    }
    return "";
  }
  if (m->has_reactionmessage() && m->reactionmessage().text().empty()) return "7";
  if (m->has_keepinchatmessage() && m->keepinchatmessage().key().fromme() &&
      m->keepinchatmessage().keeptype() == proto::KeepInChatMessage::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  if (m->has_pininchatmessage()) return "2";
  return "";
}

// ---- the sender ----

struct Sender::Prepared {
  // The address actually used, which may differ from the caller's: a phone number has been
  // replaced by its LID by the time the stanza is built.
  JID to;
  JID own;  // the own account as this chat knows it (phone number or LID), without device
  // Zero when no phone number is known, in which case the stanza carries no `peer_recipient_pn`.
  JID peerRecipientPN;
  std::string id;
  bool peer = false;
};

struct Sender::Built {
  Node stanza;
  std::string phash;  // empty when none was computed
};

Sender::Sender(SendPort& client) : client_(client), log_(client.log()) {}
Sender::~Sender() = default;

std::string Sender::GenerateMessageID() {
  return message::GenerateMessageID(client_.device()->ID, client_.timers().wallNow());
}

// A peer message goes to the own account, so the recipient is the own id without its device part.
// It needs a logged-in device, as the id comes from there.
base::Result<SendResult> Sender::SendPeerMessage(const base::Context& ctx,
                                                 const proto::Message& msg) {
  auto device = client_.device();
  if (!device->ID) return base::Fail(kErrNoDeviceJID);
  return SendMessage(ctx, device->ID->ToNonAD(), msg, SendOptions{.Peer = true});
}

base::Result<SendResult> Sender::SendMessage(const base::Context& ctx, const JID& to,
                                             const proto::Message& msg, SendOptions options) {
  if ((to.Device != 0 || to.RawAgent != 0) && !options.Peer) {
    return base::Fail(kErrRecipientADJID);
  }
  auto device = client_.device();
  if (!device->ID) return base::Fail(kErrNoDeviceJID);
  if (options.Timeout.count() == 0) options.Timeout = kDefaultSendTimeout;
  if (options.ID.empty()) options.ID = GenerateMessageID();

  Prepared p{.to = to, .own = device->ID->ToNonAD(), .id = options.ID, .peer = options.Peer};
  const JID ownLID = device->LID.ToNonAD();
  if (to.Server == DefaultUserServer && !options.Peer) {
    auto lid = device->LIDs->GetLIDForPN(ctx, to);
    if (!lid) {
      return base::Fail(
          base::Wrapf(lid.error(), "failed to get LID for PN {}: {}", to.String(), lid.error()));
    }
    if (lid->IsZero()) {
      log_->Infof("LID for {} not found, fetching user info", to.String());
      auto fetched = client_.fetchLID(ctx, to);
      if (!fetched) {
        return base::Fail(base::Wrapf(fetched.error(),
                                      "failed to get user info for {} to fill LID cache: {}",
                                      to.String(), fetched.error()));
      }
      lid = *fetched;
    }
    if (lid->IsZero()) {
      return base::Fail(base::Wrapf(kErrRecipientNotOnWhatsApp, "{}: no LID found for {} from server",
                                    kErrRecipientNotOnWhatsApp, to.String()));
    }
    log_->Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(),
                 lid->String());
    p.peerRecipientPN = to;
    p.to = lid->ToNonAD();
    if (!ownLID.IsZero()) p.own = ownLID;
  } else if (to.Server == HiddenUserServer) {
    if (!ownLID.IsZero()) p.own = ownLID;
    if (auto pn = device->LIDs->GetPNForLID(ctx, to); !pn) {
      log_->Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error());
    } else {
      p.peerRecipientPN = *pn;
    }
  } else if (to.Server == BotServer) {
    if (!ownLID.IsZero()) p.own = ownLID;
  } else if (to.Server == GroupServer || to.Server == BroadcastServer) {
    // Group and broadcast sends need their member lists, which this client does not keep.
    return base::Fail(base::Errorf("failed to get {} members: this client keeps no member lists",
                                   to.Server == GroupServer ? "group" : "broadcast list"));
  } else if (to.Server != DefaultUserServer) {
    return base::Fail(base::Wrapf(kErrUnknownServer, "{} {}", kErrUnknownServer, to.Server));
  }

  base::MutexLock lock(sendMu_);
  auto copy = std::make_shared<proto::Message>(msg);
  if (!p.peer) recent_.Add(p.to, p.id, copy);
  if (msg.has_messagecontextinfo() && !msg.messagecontextinfo().messagesecret().empty()) {
    if (auto st = device->MsgSecrets->PutMessageSecret(
            ctx, p.to, p.own, p.id, base::asBytes(msg.messagecontextinfo().messagesecret()));
        !st) {
      log_->Warnf("Failed to store message secret key for outgoing message {}: {}", p.id,
                  st.error());
    }
  }

  auto built = p.peer ? buildPeer(ctx, p, msg) : buildDirect(ctx, p, msg);
  if (!built) return base::Fail(built.error());
  auto pending = client_.SendRequest(ctx, built->stanza);
  if (!pending) {
    return base::Fail(
        base::Wrapf(pending.error(), "failed to send message node: {}", pending.error()));
  }
  if (!p.peer && client_.qualifiesForTokens(p.to) && client_.shouldIssueToken(ctx, p.to)) {
    client_.issueTokenInBackground(p.to, client_.timers().wallNow());
  }

  auto resp = (*pending)->Wait(ctx, iq::AwaitOptions{.Action = "message send",
                                                     .Timeout = options.Timeout,
                                                     .TimedOut = kErrMessageTimedOut});
  if (!resp) return base::Fail(resp.error());
  auto ag = resp->AttrGetter();
  SendResult result{.ID = p.id};
  if (auto [serverID, ok] = ag.GetInt64("server_id", Presence::kOptional); ok) {
    result.ServerID = serverID;
  }
  if (auto [t, ok] = ag.GetUnixTime("t", Presence::kOptional); ok) result.Timestamp = t;
  const std::string phash = ag.OptionalString("phash");
  if (!phash.empty() && !built->phash.empty() && phash != built->phash) {
    log_->Warnf("Server returned different participant list hash ({} != {}) when sending to {}. "
                "Some devices may not have received the message.",
                phash, built->phash, p.to.String());
    client_.forgetDevices(p.to);
  }
  if (const std::string code = ag.OptionalString("error"); !code.empty() && code != "0") {
    return base::Fail(base::Wrapf(kErrServerReturnedError, "{} {}", kErrServerReturnedError, code));
  }
  return result;
}

// Packs the account's signed identity into a node. Callers add it when a ciphertext is a prekey
// message, where the receiver has no session yet, and retry receipts include it with their keys.
base::Result<Node> Sender::deviceIdentityNode() {
  const auto& account = client_.device()->Account;
  proto::ADVSignedDeviceIdentity identity;
  identity.set_details(std::string(account.Details.begin(), account.Details.end()));
  identity.set_accountsignaturekey(
      std::string(account.AccountSignatureKey.begin(), account.AccountSignatureKey.end()));
  identity.set_accountsignature(
      std::string(account.AccountSignature.begin(), account.AccountSignature.end()));
  identity.set_devicesignature(
      std::string(account.DeviceSignature.begin(), account.DeviceSignature.end()));
  std::string out;
  if (!identity.SerializeToString(&out)) {
    return base::Failf("failed to marshal device identity");
  }
  return Node{.Tag = "device-identity", .Content = base::Bytes(out.begin(), out.end())};
}

base::Result<Sender::Built> Sender::buildDirect(const base::Context& ctx, const Prepared& p,
                                                const proto::Message& msg) {
  std::string plaintext;
  if (!msg.SerializeToString(&plaintext)) return base::Failf("failed to marshal message: not encodable");
  proto::Message own;
  own.mutable_devicesentmessage()->set_destinationjid(p.to.String());
  *own.mutable_devicesentmessage()->mutable_message() = msg;
  if (msg.has_messagecontextinfo()) *own.mutable_messagecontextinfo() = msg.messagecontextinfo();
  std::string ownPlaintext;
  if (!own.SerializeToString(&ownPlaintext)) {
    return base::Failf("failed to marshal message (for own devices): not encodable");
  }

  auto devices = client_.getUserDevices(ctx, {p.to, p.own});
  if (!devices) {
    return base::Fail(
        base::Wrapf(devices.error(), "failed to get device list: {}", devices.error()));
  }
  const std::string type = MessageStanzaType(msg);
  const std::string mediaType = MessageMediaType(msg);
  const std::string edit = MessageEditAttribute(msg);
  AttrMap encAttrs;
  if (!mediaType.empty()) encAttrs["mediatype"] = mediaType;
  const proto::Message& inner = lookThrough(msg);
  if (!edit.empty() || inner.has_reactionmessage() || inner.has_encreactionmessage() ||
      inner.has_pollupdatemessage()) {
    encAttrs["decrypt-fail"] = std::string("hide");
  }

  Node stanza{.Tag = "message", .Attrs = {{"id", p.id}, {"type", type}, {"to", p.to}}};
  if (!p.peerRecipientPN.IsZero()) stanza.Attrs["peer_recipient_pn"] = p.peerRecipientPN;
  if (!edit.empty()) stanza.Attrs["edit"] = edit;

  auto encrypted = encryptForDevices(ctx, *devices, p.id, base::asBytes(plaintext),
                                     base::asBytes(ownPlaintext), encAttrs);
  if (!encrypted) return base::Fail(encrypted.error());
  std::vector<Node> children;
  children.push_back(Node{.Tag = "participants", .Content = std::move(encrypted->first)});
  if (encrypted->second) {
    auto identity = deviceIdentityNode();
    if (!identity) return base::Fail(identity.error());
    children.push_back(std::move(*identity));
  }
  if (type == "poll") {
    children.push_back(Node{
        .Tag = "meta",
        .Attrs = {{"polltype", std::string(inner.has_pollupdatemessage() ? "vote" : "creation")}}});
  }
  if (const char* button = inner.has_buttonsmessage()            ? "buttons"
                           : inner.has_buttonsresponsemessage()  ? "buttons_response"
                           : inner.has_listresponsemessage()     ? "list_response"
                           : inner.has_interactiveresponsemessage() ? "interactive_response"
                                                                    : nullptr) {
    children.push_back(Node{.Tag = "biz", .Content = std::vector<Node>{Node{.Tag = button}}});
  }
  if (client_.qualifiesForTokens(p.to)) {
    auto token = client_.tokenFor(ctx, p.to);
    if (!token) {
      log_->Warnf("Failed to get privacy token for {}: {}", p.to.String(), token.error());
    }
    if (token && *token) {
      children.push_back(Node{.Tag = "tctoken", .Content = std::move(**token)});
    } else if (auto cs = client_.csTokenFor(ctx, p.to)) {
      children.push_back(Node{.Tag = "cstoken", .Content = std::move(*cs)});
    }
  }
  stanza.Content = std::move(children);
  return Built{.stanza = std::move(stanza), .phash = client_.participantListHash(*devices)};
}

base::Result<Sender::Built> Sender::buildPeer(const base::Context& ctx, const Prepared& p,
                                              const proto::Message& msg) {
  std::string plaintext;
  if (!msg.SerializeToString(&plaintext)) return base::Failf("failed to marshal message: not encodable");
  auto device = client_.device();
  Node stanza{.Tag = "message",
              .Attrs = {{"id", p.id},
                        {"type", std::string("text")},
                        {"category", std::string("peer")},
                        {"to", p.to}}};
  if (msg.has_protocolmessage()) {
    const auto& pm = msg.protocolmessage();
    if (pm.has_type() && pm.type() == proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      stanza.Attrs["push_priority"] = std::string("high");
    } else if (pm.has_peerdataoperationrequestmessage() &&
               pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                   proto::HISTORY_SYNC_ON_DEMAND) {
      stanza.Attrs["push_priority"] = std::string("high_force");
      stanza.Attrs["privacy_sensitive"] = std::string("1");
    }
  }
  // The own phone: device 0 of the own account, under its LID when the own address is a phone
  // number that has one.
  JID phone = p.to.ToNonAD();
  if (phone.Server == DefaultUserServer) {
    auto lid = device->LIDs->GetLIDForPN(ctx, phone);
    if (!lid) {
      return base::Fail(
          base::Wrapf(lid.error(), "failed to get LID for PN {}: {}", phone.String(), lid.error()));
    }
    if (!lid->IsZero()) phone = lid->ToNonAD();
  }
  auto has = device->ContainsSession(ctx, phone.SignalAddress().String());
  if (!has) return base::Fail(has.error());
  auto enc = encryptForDevice(ctx, base::asBytes(plaintext), phone, nullptr, *has, {});
  if (!enc) {
    return base::Fail(base::Errorf("failed to encrypt peer message for {}: {}", phone.String(),
                                   enc.error().text()));
  }
  std::vector<Node> children;
  children.push_back(Node{.Tag = "meta", .Attrs = {{"appdata", std::string("default")}}});
  children.push_back(std::move(enc->first));
  if (enc->second) {
    auto identity = deviceIdentityNode();
    if (!identity) return base::Fail(identity.error());
    children.push_back(std::move(*identity));
  }
  stanza.Content = std::move(children);
  return Built{.stanza = std::move(stanza)};
}

base::Result<std::pair<std::vector<Node>, bool>> Sender::encryptForDevices(
    const base::Context& ctx, const std::vector<JID>& devices, const std::string& id,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ownPlaintext,
    const AttrMap& encAttrs) {
  auto device = client_.device();
  const JID ownPN = device->ID.value_or(JID{});
  const JID ownLID = device->LID;

  // Devices on the phone-number server are encrypted under their LID when one is known, their
  // sessions moved there first.
  std::vector<JID> pnUsers;
  std::set<JID> seen;
  for (const JID& d : devices) {
    if (d.Server == DefaultUserServer && seen.insert(d.ToNonAD()).second) {
      pnUsers.push_back(d.ToNonAD());
    }
  }
  std::map<JID, JID> lids;
  if (!pnUsers.empty()) {
    auto found = device->LIDs->GetManyLIDsForPNs(ctx, pnUsers);
    if (!found) {
      return base::Fail(
          base::Wrapf(found.error(), "failed to fetch LID mappings: {}", found.error()));
    }
    lids = std::move(*found);
  }
  std::set<JID> migrated;

  struct Target {
    JID device;   // as the `to` child names it
    JID address;  // as its session is kept
  };
  std::vector<Target> targets;
  std::vector<std::string> addresses;
  for (const JID& d : devices) {
    if (d == ownPN || (!ownLID.IsZero() && d == ownLID)) continue;
    JID address = d;
    if (d.Server == DefaultUserServer) {
      if (auto it = lids.find(d.ToNonAD()); it != lids.end() && !it->second.IsZero()) {
        address = it->second.ToNonAD();
        address.Device = d.Device;
        if (migrated.insert(d.ToNonAD()).second) {
          if (auto st = device->Sessions->MigratePNToLID(ctx, d.ToNonAD(), address.ToNonAD());
              !st) {
            log_->Warnf("Failed to migrate signal store from {} to {}: {}", d.String(),
                        address.String(), st.error());
          }
        }
      }
    }
    targets.push_back({d, address});
    addresses.push_back(address.SignalAddress().String());
  }

  // The sessions are read, used and written back under the Signal library's lock, which every
  // decryption holds for its whole transaction: one that committed between the read and the
  // write would be overwritten with the older record. The lock is let go while prekey bundles
  // are fetched (a network call), and the sessions are read again after.
  auto signalLock = signal::LockLibrary();
  auto cached = device->WithCachedSessions(ctx, addresses);
  if (!cached) {
    return base::Fail(
        base::Wrapf(cached.error(), "failed to prefetch sessions: {}", cached.error()));
  }
  std::vector<JID> needBundles;
  for (const Target& t : targets) {
    if (!cached->first[t.address.SignalAddress().String()]) needBundles.push_back(t.address);
  }
  std::map<JID, signal::PreKeyBundle> bundles;
  if (!needBundles.empty()) {
    signalLock.unlock();
    bundles = client_.fetchPreKeys(ctx, needBundles);
    signalLock.lock();
    cached = device->WithCachedSessions(ctx, addresses);
    if (!cached) {
      return base::Fail(
          base::Wrapf(cached.error(), "failed to prefetch sessions: {}", cached.error()));
    }
  }
  auto& [found, cctx] = *cached;

  std::vector<Node> participants;
  bool anyPreKey = false;
  for (const Target& t : targets) {
    const bool own = t.device.User == ownPN.User || (!ownLID.IsZero() && t.device.User == ownLID.User);
    const auto text = own && !ownPlaintext.empty() ? ownPlaintext : plaintext;
    // A session that came meanwhile (the device wrote first) is used rather than the bundle.
    const bool hasSession = found[t.address.SignalAddress().String()];
    const auto bundle = hasSession ? bundles.end() : bundles.find(t.address);
    auto enc = encryptForDevice(cctx, text, t.address,
                                bundle == bundles.end() ? nullptr : &bundle->second, hasSession,
                                encAttrs);
    if (!enc) {
      if (ctx.done()) return base::Fail(*ctx.err());
      log_->Warnf("Failed to encrypt {} for {}: {}", id, t.device.String(), enc.error());
      continue;
    }
    anyPreKey = anyPreKey || enc->second;
    participants.push_back(Node{.Tag = "to",
                                .Attrs = {{"jid", t.device}},
                                .Content = std::vector<Node>{std::move(enc->first)}});
  }
  if (auto st = device->PutCachedSessions(cctx); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "failed to save cached sessions: {}", st.error()));
  }
  return std::pair{std::move(participants), anyPreKey};
}

// Encrypts for one device and returns the `enc` node and whether it is a prekey message. A bundle
// sets up a new session first, and `hasSession` is then ignored; without one a session must exist.
base::Result<std::pair<Node, bool>> Sender::encryptForDevice(
    const StoreContext& ctx, std::span<const std::uint8_t> plaintext, const JID& to,
    const signal::PreKeyBundle* bundle, bool hasSession, const AttrMap& encAttrs) {
  auto device = client_.device();
  const SignalProtocolAddress address = to.SignalAddress();
  if (bundle != nullptr) {
    log_->Debugf("Processing prekey bundle for {}", to.String());
    auto st = signal::ProcessBundle(ctx, *device, address, *bundle);
    // The device's identity key differs from the stored one, as after a reinstall. With automatic
    // trust the old identity and session are deleted and the bundle is tried once more; without
    // the deletion the second try would fail the same way.
    if (!st && st.error().Is(signal::kErrUntrustedIdentity) && AutomaticIdentityTrust) {
      log_->Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored "
                  "identity and retrying",
                  st.error(), to.String());
      if (auto d = device->Identities->DeleteIdentity(ctx, address.String()); !d) {
        return base::Fail(base::Wrapf(d.error(), "failed to delete identity: {}", d.error()));
      }
      if (auto d = device->Sessions->DeleteSession(ctx, address.String()); !d) {
        return base::Fail(base::Wrapf(d.error(), "failed to delete session: {}", d.error()));
      }
      // Marked as implicit because the change was noticed while encrypting. It is sent before the
      // second try, so it goes out even if that fails.
      client_.DispatchEvent(events::IdentityChange{
          .JID = to, .Timestamp = client_.timers().wallNow(), .Implicit = true});
      st = signal::ProcessBundle(ctx, *device, address, *bundle);
    }
    if (!st) {
      return base::Fail(
          base::Wrapf(st.error(), "failed to process prekey bundle: {}", st.error()));
    }
  } else if (!hasSession) {
    return base::Fail(
        base::Wrapf(kErrNoSignalSession, "{} with {}", kErrNoSignalSession, address.String()));
  }
  auto padded = PadPlaintext(plaintext);
  if (!padded) return base::Fail(padded.error());
  // Runs after the bundle was processed, since it needs the session made there. Until the other
  // side has answered, a new session yields prekey messages, and the type below follows from that.
  auto ct = signal::Encrypt(ctx, *device, address, *padded);
  if (!ct) return base::Fail(base::Wrapf(ct.error(), "cipher encryption failed: {}", ct.error()));
  const bool preKey = ct->Type == signal::MessageType::kPreKey;
  // The caller's attributes are shared by all devices, so each node gets its own copy before `v`
  // and `type` are set.
  AttrMap attrs = encAttrs;
  attrs["v"] = std::string("2");
  attrs["type"] = std::string(preKey ? "pkmsg" : "msg");
  return std::pair{Node{.Tag = "enc", .Attrs = std::move(attrs), .Content = std::move(ct->Data)},
                   preKey};
}

}  // namespace corvane::message
