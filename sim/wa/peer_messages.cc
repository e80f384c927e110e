/*
 * Builds the message stanzas that simulated contacts deliver to a receiver: direct, group and
 * status messages, messages from the account's own phone, newsletter posts and unavailable
 * notices. The direct and group builders share one path: head() sets the common attributes, the
 * address attributes follow, the content is padded and encrypted into `enc` children, finish()
 * applies overrides and ciphertext faults, and setChildren() attaches the result. BuildFromPhone
 * and BuildPeerMessage adjust the options and go through BuildDirectMessage. SendOptions steers
 * each step, and its single fault is applied at whichever stage it concerns. Prekey messages made
 * on the way are noted in the BuiltMessage.
 */
#include "sim/wa/peer_messages.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/time.h"
#include "corvane/service.h"
#include "sim/wa/padding.h"

namespace velkor::sim::wa {

namespace {

namespace pb = corvane::proto;

constexpr std::string_view kStatusUser = "status";
// Must stay above 1: plaintextFor spoils the first padding byte, which has to be a different byte
// from the last one.
constexpr int kBadPaddingCount = 4;
// A length-delimited field 1 claiming 16 bytes with one behind it: no protobuf decoder takes it.
constexpr std::uint8_t kNotAMessage[] = {0x0A, 0x10, 0x61};

std::int64_t now() { return base::systemClock().now().unix(); }

StanzaAddress plain(std::string user, std::string_view server) {
  return {.user = std::move(user), .server = std::string(server)};
}

// Decides both the addressing mode and which alternate address goes along: a LID sender is
// accompanied by its phone number, a phone number sender by its LID.
bool isLIDForm(AddressForm f) { return f == AddressForm::kLID || f == AddressForm::kHostedLID; }

// The attributes every delivered message carries.
Stanza head(const SendOptions& o, const std::string& defaultPushName) {
  Stanza s{.tag = "message"};
  // A caller can fix the id, for instance to deliver the same message twice; an empty one is
  // replaced by a random id.
  s.attrs["id"] = o.id.empty() ? NewMessageID() : o.id;
  s.attrs["t"] = std::to_string(o.t.value_or(now()));
  s.attrs["type"] = o.type;
  const std::string& push = o.pushName.empty() ? defaultPushName : o.pushName;
  // With no name in the options or on the contact, the attribute is left out instead of being sent
  // empty.
  if (!push.empty()) s.attrs["notify"] = push;
  return s;
}

// `type` is the real kind of the ciphertext. corrupt() relies on that, so an override from the
// options waits until finish().
Stanza enc(std::string type, base::Bytes bytes, const SendOptions& o) {
  Stanza e{.tag = "enc", .content = std::move(bytes)};
  e.attrs["v"] = "2";
  e.attrs["type"] = std::move(type);
  if (!o.mediaType.empty()) e.attrs["mediatype"] = o.mediaType;
  if (!o.decryptFail.empty()) e.attrs["decrypt-fail"] = o.decryptFail;
  return e;
}

// Flips the last byte of a message's authenticated bytes: the MAC of a "msg" or of the normal
// message inside a "pkmsg", the signature of an "skmsg".
base::Status corrupt(const Contact& sender, std::uint16_t device, Stanza& e) {
  auto* bytes = std::get_if<base::Bytes>(&e.content);
  if (bytes == nullptr || bytes->empty()) return base::Failf("sim: no ciphertext to corrupt");
  // A prekey message wraps the normal message among fields of its own, so its last byte need not
  // belong to the inner MAC. The inner message is therefore located within the outer bytes: 50
  // bytes found at offset 40 put the flipped byte at 40 + 50 - 1 = 89.
  if (e.attr("type") == kEncPreKey) {
    auto inner = sender.InnerSignalMessage(device, *bytes);
    if (!inner) return base::Fail(inner.error());
    auto at = std::search(bytes->begin(), bytes->end(), inner->begin(), inner->end());
    if (at == bytes->end()) return base::Failf("sim: no inner message in the prekey message");
    *(at + static_cast<std::ptrdiff_t>(inner->size()) - 1) ^= 0x01;
  } else {
    bytes->back() ^= 0x01;
  }
  return {};
}

// The padded plaintext for one encryption, with the plaintext faults applied.
base::Bytes plaintextFor(const pb::Message& content, MessageFault fault) {
  base::Bytes encoded = base::toBytes(content.SerializeAsString());
  // Replaced before padding and encryption, so the receiver can decrypt and unpad the message and
  // fails at the protobuf decoder.
  if (fault == MessageFault::kNotProtobuf) encoded.assign(std::begin(kNotAMessage), std::end(kNotAMessage));
  if (fault != MessageFault::kBadPadding) return PadMessage(encoded);
  base::Bytes padded = PadMessageWith(encoded, kBadPaddingCount);
  // With 10 bytes of content and 4 of padding, index 14 - 4 = 10 is the first padding byte and
  // becomes 5, while the last one, at index 13, keeps its value. The padding bytes thus disagree
  // with each other.
  padded[padded.size() - kBadPaddingCount] = kBadPaddingCount + 1;
  return padded;
}

// One one-to-one `enc` of `content` from the sender's device to the receiver.
base::Result<Stanza> directEnc(const std::shared_ptr<Contact>& sender, std::uint16_t device,
                               const Receiver& to, const pb::Message& content,
                               MessageFault fault, const SendOptions& o,
                               std::vector<PreKeySent>& preKeys) {
  // Faults that do not concern the plaintext pass through plaintextFor without effect, so the
  // caller's fault can be handed on as it is.
  const base::Bytes padded = plaintextFor(content, fault);
  const bool withoutSession = fault == MessageFault::kMsgWithoutSession;
  // A given bundle takes precedence over whatever session the contact has.
  auto ct = o.bundle ? sender->EncryptWithBundle(device, to.lid, padded, *o.bundle)
                     : sender->Encrypt(device, to.lid, padded, withoutSession);
  if (!ct) return base::Fail(ct.error());
  // Sends just the normal message from inside the prekey message, so the receiver gets a "msg"
  // without the part that would set up its session. Returning here also keeps the prekey out of
  // the record, since it was not delivered.
  if (withoutSession) {
    auto inner = sender->InnerSignalMessage(device, ct->bytes);
    if (!inner) return base::Fail(inner.error());
    return enc(std::string(kEncNormal), std::move(*inner), o);
  }
  if (ct->type == kEncPreKey) {
    preKeys.push_back({.sender = sender, .device = device, .remote = to.lid, .baseKey = ct->baseKey});
  }
  return enc(ct->type, std::move(ct->bytes), o);
}

// The content `enc` gets the retry count and the type override; with kSecondEncFails a corrupt
// copy of the next ciphertext follows. Faults that touch ciphertext bytes are applied here.
base::Status finish(const std::shared_ptr<Contact>& sender, std::uint16_t device,
                    std::vector<Stanza>& encs, const SendOptions& o,
                    const std::function<base::Result<Stanza>()>& another) {
  // The content is the last `enc` at this point; in a group message the one carrying the sender
  // key may stand before it. The reference must not be used after the push_back below, which can
  // move the elements.
  Stanza& content = encs.back();
  if (o.retryCount) content.attrs["count"] = std::to_string(*o.retryCount);
  if (o.fault == MessageFault::kCorruptCiphertext) {
    if (auto s = corrupt(*sender, device, content); !s) return s;
  }
  // Comes after corrupt(), which reads the type attribute to find the byte to flip. An override
  // set earlier could send it to the wrong branch.
  if (!o.encType.empty()) content.attrs["type"] = o.encType;
  // The second ciphertext is made from unspoiled plaintext and then corrupted, so the first can be
  // read and the second cannot. It gets neither the retry count nor the type override.
  if (o.fault == MessageFault::kSecondEncFails) {
    auto second = another();
    if (!second) return base::Fail(second.error());
    if (auto s = corrupt(*sender, device, *second); !s) return s;
    encs.push_back(std::move(*second));
  }
  return {};
}

// Extra children are added even when the fault removes the `enc` nodes. With no children at all
// the stanza's content stays unset.
void setChildren(Stanza& s, std::vector<Stanza> encs, const SendOptions& o) {
  if (o.fault == MessageFault::kNoEnc) encs.clear();
  for (const auto& extra : o.extraChildren) encs.push_back(extra);
  if (!encs.empty()) s.content = std::move(encs);
}

}  // namespace

// Ten random bytes become 20 upper-case hex digits, a byte 0x0A giving "0A". A failing random
// source aborts the program, as there is no error to return.
std::string NewMessageID() {
  std::uint8_t r[10];
  if (RAND_bytes(r, sizeof r) != 1) std::abort();
  std::string out;
  for (std::uint8_t b : r) out += fmt::format("{:02X}", b);
  return out;
}

base::Result<BuiltMessage> BuildDirectMessage(const std::shared_ptr<Contact>& sender,
                                              const Receiver& to, const pb::Message& content,
                                              const SendOptions& o) {
  if (!sender->HasDevice(o.device)) return base::Fail(kErrNoSuchPeerDevice);
  BuiltMessage out;
  out.stanza = head(o, sender->pushName());
  Stanza& s = out.stanza;
  s.attrs["from"] = sender->Address(o.device, o.from);
  // A phone number sender gets no addressing mode here, whereas BuildGroupMessage states "pn"
  // outright.
  if (isLIDForm(o.from)) {
    s.attrs["addressing_mode"] = "lid";
    if (o.withAlt) s.attrs["sender_pn"] = plain(sender->phone(), corvane::DefaultUserServer);
  } else if (o.withAlt) {
    s.attrs["sender_lid"] = plain(sender->lid(), corvane::HiddenUserServer);
  }
  // Leaves before anything is encrypted, so no prekey is recorded; setChildren still adds the
  // extra children.
  if (o.fault == MessageFault::kNoEnc) {
    setChildren(s, {}, o);
    return out;
  }
  std::vector<Stanza> encs;
  auto first = directEnc(sender, o.device, to, content, o.fault, o, out.preKeys);
  if (!first) return base::Fail(first.error());
  encs.push_back(std::move(*first));
  // finish() calls this back just for kSecondEncFails. It encrypts the same content without a
  // fault, and a prekey message made this way is recorded next to the first.
  auto st = finish(sender, o.device, encs, o, [&] {
    return directEnc(sender, o.device, to, content, MessageFault::kNone, o, out.preKeys);
  });
  if (!st) return base::Fail(st.error());
  setChildren(s, std::move(encs), o);
  return out;
}

base::Result<BuiltMessage> BuildGroupMessage(const std::string& group,
                                             const std::shared_ptr<Contact>& sender,
                                             const Receiver& to, const pb::Message& content,
                                             const SendOptions& o) {
  if (!sender->HasDevice(o.device)) return base::Fail(kErrNoSuchPeerDevice);
  // An empty group name means a status post, which is addressed to the broadcast server but
  // otherwise takes the same path as a group message.
  const StanzaAddress chat = group.empty()
                                 ? plain(std::string(kStatusUser), corvane::BroadcastServer)
                                 : plain(group, corvane::GroupServer);
  // This text names the sender key in all the calls below and inside the distribution message, so
  // it has to be the same string throughout.
  const std::string groupID = chat.Text();
  BuiltMessage out;
  out.stanza = head(o, sender->pushName());
  Stanza& s = out.stanza;
  s.attrs["from"] = chat;
  // `from` holds the chat, so the sending device has to be named separately.
  s.attrs["participant"] = sender->Address(o.device, o.from);
  const bool lidForm = isLIDForm(o.from);
  s.attrs["addressing_mode"] = lidForm ? "lid" : "pn";
  if (o.withAlt) {
    if (lidForm) {
      s.attrs["participant_pn"] = plain(sender->phone(), corvane::DefaultUserServer);
    } else {
      s.attrs["participant_lid"] = plain(sender->lid(), corvane::HiddenUserServer);
    }
  }
  if (o.fault == MessageFault::kNoEnc) {
    setChildren(s, {}, o);
    return out;
  }
  std::vector<Stanza> encs;
  const bool first = sender->FirstInGroup(o.device, groupID, to.lid);
  // The caller's choice wins in both directions: the key can be withheld from a first message or
  // sent again with a later one.
  if (o.withSenderKey.value_or(first)) {
    // Taken before the content is encrypted. Sender keys only move forward, so a distribution made
    // afterwards would start past the message it is meant to open.
    auto skdm = sender->SenderKeyDistribution(o.device, groupID);
    if (!skdm) return base::Fail(skdm.error());
    pb::Message carrier;
    auto* d = carrier.mutable_senderkeydistributionmessage();
    d->set_groupid(groupID);
    d->set_axolotlsenderkeydistributionmessage(std::string(skdm->begin(), skdm->end()));
    // The plaintext faults belong to the content, not to the key that goes along.
    const MessageFault keyFault =
        o.fault == MessageFault::kMsgWithoutSession ? o.fault : MessageFault::kNone;
    // The key travels in a one-to-one `enc`, where the session fault has its meaning; an skmsg
    // involves no such session.
    auto e = directEnc(sender, o.device, to, carrier, keyFault, o, out.preKeys);
    if (!e) return base::Fail(e.error());
    encs.push_back(std::move(*e));
  }
  auto groupEnc = [&](MessageFault fault) -> base::Result<Stanza> {
    auto ct = sender->GroupEncrypt(o.device, groupID, plaintextFor(content, fault));
    if (!ct) return base::Fail(ct.error());
    return enc(std::string(kEncGroup), std::move(*ct), o);
  };
  auto content1 = groupEnc(o.fault);
  if (!content1) return base::Fail(content1.error());
  // Has to be added after the key's `enc`, because finish() treats the last element as the
  // content.
  encs.push_back(std::move(*content1));
  auto st = finish(sender, o.device, encs, o, [&] { return groupEnc(MessageFault::kNone); });
  if (!st) return base::Fail(st.error());
  setChildren(s, std::move(encs), o);
  return out;
}

// Wraps the content in a device-sent message naming the chat, since the sender is the account's
// own phone and `from` cannot tell which conversation it belongs to.
base::Result<BuiltMessage> BuildFromPhone(const std::shared_ptr<Contact>& phone,
                                          const Receiver& to, const StanzaAddress& chat,
                                          const pb::Message& content, const SendOptions& o) {
  pb::Message copy;
  auto* sent = copy.mutable_devicesentmessage();
  sent->set_destinationjid(chat.Text());
  *sent->mutable_message() = content;
  // The context info is repeated on the outer message, while the wrapped content keeps its own
  // copy.
  if (content.has_messagecontextinfo()) *copy.mutable_messagecontextinfo() = content.messagecontextinfo();
  SendOptions own = o;
  // Device 0 is the phone itself, whatever device the caller's options name. The change is made on
  // a copy, so those options stay untouched.
  own.device = 0;
  own.withAlt = false;  // own messages name the other party, not the sender's other address
  auto out = BuildDirectMessage(phone, to, copy, own);
  if (!out) return out;
  out->stanza.attrs["recipient"] = chat;
  if (o.recipientAlt) {
    // The alternate is the opposite form of the chat's address: a LID chat gets the phone number
    // attribute, any other chat the LID one.
    const bool chatIsLID = chat.server == corvane::HiddenUserServer;
    out->stanza.attrs[chatIsLID ? "peer_recipient_pn" : "peer_recipient_lid"] = *o.recipientAlt;
  }
  return out;
}

// Unlike BuildFromPhone, this sends the content unwrapped and names no recipient; the category
// attribute is what sets it apart from an ordinary direct message.
base::Result<BuiltMessage> BuildPeerMessage(const std::shared_ptr<Contact>& phone,
                                            const Receiver& to, const pb::Message& content,
                                            const SendOptions& o) {
  SendOptions own = o;
  own.device = 0;
  own.withAlt = false;
  auto out = BuildDirectMessage(phone, to, content, own);
  if (!out) return out;
  out->stanza.attrs["category"] = "peer";
  return out;
}

// The post is not encrypted: the serialized message goes into the `plaintext` child without
// padding. That leaves nothing to fail, so a bare Stanza is returned instead of a Result.
Stanza BuildNewsletterPost(const std::string& newsletter, const pb::Message& content,
                           const NewsletterOptions& o) {
  Stanza s{.tag = "message"};
  s.attrs["from"] = plain(newsletter, corvane::NewsletterServer);
  s.attrs["id"] = o.id.empty() ? NewMessageID() : o.id;
  s.attrs["server_id"] = std::to_string(o.serverId);
  s.attrs["t"] = std::to_string(o.t.value_or(now()));
  s.attrs["type"] = o.type;
  std::vector<Stanza> children;
  children.push_back(
      Stanza{.tag = "plaintext", .content = base::toBytes(content.SerializeAsString())});
  // Either time is enough to add the node, and the missing one is written as 0: an edit time of
  // 5000 alone gives msg_edit_t "5000" and original_msg_t "0".
  if (o.editTimeMs || o.originalTime) {
    Stanza meta{.tag = "meta"};
    meta.attrs["msg_edit_t"] = std::to_string(o.editTimeMs.value_or(0));
    meta.attrs["original_msg_t"] = std::to_string(o.originalTime.value_or(0));
    children.push_back(std::move(meta));
  }
  s.content = std::move(children);
  return s;
}

// Carries the same sender attributes as a direct message, but an `unavailable` node takes the
// place of the ciphertext. Nothing is encrypted, so the options' fault, bundle and retry count
// have no effect.
Stanza BuildUnavailable(const Contact& sender, const std::string& unavailableType,
                        const SendOptions& o) {
  Stanza s = head(o, sender.pushName());
  s.attrs["from"] = sender.Address(o.device, o.from);
  if (isLIDForm(o.from)) {
    s.attrs["addressing_mode"] = "lid";
    if (o.withAlt) s.attrs["sender_pn"] = plain(sender.phone(), corvane::DefaultUserServer);
  } else if (o.withAlt) {
    s.attrs["sender_lid"] = plain(sender.lid(), corvane::HiddenUserServer);
  }
  Stanza u{.tag = "unavailable"};
  u.attrs["type"] = unavailableType;
  std::vector<Stanza> children{std::move(u)};
  // Extra children follow the `unavailable` node, just as they follow the `enc` nodes in the
  // encrypted messages.
  for (const auto& extra : o.extraChildren) children.push_back(extra);
  s.content = std::move(children);
  return s;
}

}  // namespace velkor::sim::wa
