#include "sim/wa/fanout.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/bytes.h"
#include "corvane/proto/adv.pb.h"
#include "corvane/service.h"
#include "sim/wa/device_lists.h"
#include "sim/wa/signal_peer.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa {

namespace {

namespace pb = corvane::proto;

// Each prefix is part of the signed bytes, so a signature made for one purpose does not verify for
// another, even over the same details and keys.
constexpr std::uint8_t kAccountSignaturePrefix[] = {0x06, 0x00};
constexpr std::uint8_t kDeviceSignaturePrefix[] = {0x06, 0x01};
constexpr std::uint8_t kHostedAccountSignaturePrefix[] = {0x06, 0x05};
constexpr std::string_view kEncVersion = "2";
constexpr std::string_view kPeerCategory = "peer";
constexpr std::string_view kNoPeer = "no stand-in peer plays this device";

const base::Bytes* contentBytes(const Stanza& s) { return std::get_if<base::Bytes>(&s.content); }

// Which account a device address belongs to, and the device by phone-number address.
struct Placed {
  // Both flags are true when the account writes to itself.
  bool own = false;
  bool recipient = false;
  StanzaAddress pn;
};

// A phone number counts only on the user server and a LID only on the hidden-user server; the same
// digits on the other server match nothing. The result is none for a device of any other account.
// Whether the device number exists is not decided here but by hasDevice.
std::optional<Placed> place(const StanzaAddress& a, const FanoutParties& p) {
  auto matches = [&](const AccountInfo& acc) {
    return (a.server == corvane::DefaultUserServer && a.user == acc.phone) ||
           (a.server == corvane::HiddenUserServer && a.user == acc.lid);
  };
  Placed out;
  out.own = matches(p.own);
  out.recipient = p.recipient && matches(*p.recipient);
  if (!out.own && !out.recipient) return std::nullopt;
  // At least one flag is set by now, and the recipient flag implies that p.recipient has a value.
  const std::string& phone = out.recipient ? p.recipient->phone : p.own.phone;
  out.pn = {.user = phone, .device = a.device, .server = std::string(corvane::DefaultUserServer)};
  return out;
}

bool hasDevice(const AccountInfo& acc, std::uint16_t d) {
  return std::find(acc.devices.begin(), acc.devices.end(), d) != acc.devices.end();
}

// The stanza `type` and `mediatype` the content calls for; none when this check does not cover
// the content.
struct Kind {
  std::string type;
  std::string mediaType;
};
// The first field found decides. An extended text counts as a link preview when its title field is
// present, even if empty. With none as the result, the caller skips the type and mediatype checks.
std::optional<Kind> kindOf(const pb::Message& m) {
  if (m.has_conversation()) return Kind{"text", ""};
  if (m.has_extendedtextmessage()) {
    return Kind{"text", m.extendedtextmessage().has_title() ? "url" : ""};
  }
  if (m.has_imagemessage()) return Kind{"media", "image"};
  if (m.has_stickermessage()) return Kind{"media", "sticker"};
  if (m.has_documentmessage()) return Kind{"media", "document"};
  if (m.has_audiomessage()) return Kind{"media", m.audiomessage().ptt() ? "ptt" : "audio"};
  if (m.has_videomessage()) return Kind{"media", m.videomessage().gifplayback() ? "gif" : "video"};
  return std::nullopt;
}

}  // namespace

base::Status CheckDeviceIdentity(std::span<const std::uint8_t> signedIdentity,
                                 const CurveKey& accountKey, const CurveKey& deviceIdentity) {
  pb::ADVSignedDeviceIdentity identity;
  if (!identity.ParseFromArray(signedIdentity.data(), static_cast<int>(signedIdentity.size()))) {
    return base::Failf("device-identity is no signed device identity");
  }
  pb::ADVDeviceIdentity details;
  if (!identity.has_details() ||
      !details.ParseFromString(identity.details())) {
    return base::Failf("device-identity has no readable details");
  }
  const auto named = base::asBytes(identity.accountsignaturekey());
  if (identity.has_accountsignaturekey() &&
      !std::equal(named.begin(), named.end(), accountKey.begin(), accountKey.end())) {
    return base::Failf("device-identity names another account key");
  }
  const bool hosted = details.devicetype() == pb::HOSTED;
  const auto prefix = hosted ? std::span<const std::uint8_t>(kHostedAccountSignaturePrefix)
                             : std::span<const std::uint8_t>(kAccountSignaturePrefix);
  const auto detailBytes = base::asBytes(identity.details());
  if (!VerifyXEdDSA(accountKey, base::concat({prefix, detailBytes, deviceIdentity}),
                    base::asBytes(identity.accountsignature()))) {
    return base::Failf("device-identity: the account signature does not verify");
  }
  if (!VerifyXEdDSA(deviceIdentity,
                    base::concat({kDeviceSignaturePrefix, detailBytes, deviceIdentity, accountKey}),
                    base::asBytes(identity.devicesignature()))) {
    return base::Failf("device-identity: the device signature does not verify");
  }
  return {};
}

Delivery CheckFanout(const Stanza& message, const FanoutParties& p) {
  Delivery d{.id = message.attr("id"), .sender = p.sender, .stanza = message};
  // Problems pile up so that one send reports all it can; only a `to` without a usable user ends
  // the check early, because the later steps need the chat address.
  auto problem = [&](std::string text) { d.problems.push_back(std::move(text)); };
  d.peer = message.attr("category") == kPeerCategory;
  if (d.id.empty()) problem("message without an id");
  if (message.attr("type").empty()) problem("message without a type");
  auto to = ParseAddress(message.attr("to"));
  if (!to || to->user.empty()) {
    problem(fmt::format("to \"{}\" is no address", message.attr("to")));
    return d;
  }
  d.to = *to;
  const auto toPlaced = place(*to, p);
  const bool toOwn = toPlaced && toPlaced->own;
  if (!p.recipient) problem(fmt::format("to {}: no such account", to->Text()));
  if (d.peer && !toOwn) problem(fmt::format("peer message to {}, not the own account", to->Text()));

  // The copies and the devices they are for.
  struct Raw {
    StanzaAddress device;
    // Points into `message`, which outlives the list; null when the participant has no enc.
    const Stanza* enc;
  };
  std::vector<Raw> raws;
  const Stanza* participants = message.child("participants");
  const bool fanout = participants != nullptr;
  if (fanout) {
    if (d.peer) problem("peer message with <participants>");
    for (const auto& t : participants->children()) {
      auto device = t.tag == "to" ? ParseAddress(t.attr("jid")) : base::Failf("not <to>");
      if (!device || device->user.empty()) {
        problem(fmt::format("<participants> child <{} jid=\"{}\"> names no device", t.tag,
                            t.attr("jid")));
        // A malformed entry is reported and left out, and the remaining ones are still checked.
        continue;
      }
      raws.push_back({*device, t.child("enc")});
    }
  } else {
    // A peer message goes to the own phone; a single-device resend to the device `to` names.
    StanzaAddress device = *to;
    // Device 0 is the phone, whatever device number `to` carries.
    if (d.peer) device.device = 0;
    std::vector<const Stanza*> encs;
    for (const auto& c : message.children()) {
      if (c.tag == "enc") encs.push_back(&c);
    }
    if (encs.size() != 1) problem(fmt::format("{} direct <enc>, want 1", encs.size()));
    // With several direct enc elements the first is still checked; with none the list stays empty
    // and the loop below has nothing to do.
    if (!encs.empty()) raws.push_back({device, encs.front()});
    if (!d.peer) {
      d.resend = true;
      d.deviceFanout = message.attr("device_fanout");
      if (d.deviceFanout != "false") {
        problem(fmt::format("resend with device_fanout \"{}\", want \"false\"", d.deviceFanout));
      }
      const std::string count = encs.empty() ? std::string() : encs.front()->attr("count");
      try {
        std::size_t used = 0;
        const int n = std::stoi(count, &used);
        // stoi stops at the first character it cannot read, so "3x" gives 3 with one of two
        // characters used and is refused here. It throws on empty or too large text; the empty
        // handler then leaves retryCount unset, which is reported below.
        if (used == count.size() && n > 0) d.retryCount = n;
      } catch (const std::exception&) {
      }
      if (!d.retryCount) problem(fmt::format("resend <enc> count \"{}\", want the retry count", count));
    }
  }

  bool anyPreKey = false;
  // Holds phone-number addresses where the account is known, so a copy by phone number and another
  // by LID for the same device collide. Addresses of other accounts are kept as written.
  std::set<std::string> seen;
  std::string kindType;  // stanza type and media type the `enc` children carry
  for (const auto& raw : raws) {
    DeliveryCopy copy{.device = raw.device};
    const std::string name = raw.device.Text();
    auto placed = place(raw.device, p);
    if (!seen.insert(placed ? placed->pn.Text() : name).second) {
      problem(fmt::format("{}: a second copy", name));
      // A repeated copy is neither decrypted nor recorded; the first one stands.
      continue;
    }
    if (!placed) {
      problem(fmt::format("{}: a copy for a device of another account", name));
    } else if (placed->own && placed->pn.device == p.sender.device) {
      problem(fmt::format("{}: a copy for the sending device itself", name));
    } else if (!hasDevice(placed->recipient ? *p.recipient : p.own, placed->pn.device)) {
      problem(fmt::format("{}: a copy for a device that does not exist", name));
    }
    // In a chat with oneself this is true for every placed copy, although the account is the
    // recipient too.
    copy.own = placed && placed->own;
    if (raw.enc == nullptr) {
      problem(fmt::format("{}: no <enc>", name));
      // The copy is still recorded, so the delivery shows that the device was named.
      d.copies.push_back(std::move(copy));
      continue;
    }
    copy.encType = raw.enc->attr("type");
    if (raw.enc->attr("v") != kEncVersion) {
      problem(fmt::format("{}: enc v=\"{}\", want \"{}\"", name, raw.enc->attr("v"), kEncVersion));
    }
    // Set from the declared type alone, before decryption, because the rule for device-identity
    // depends on what the stanza says and not on whether a peer could read it.
    if (copy.encType == kEncPreKey) anyPreKey = true;
    const base::Bytes* ct = contentBytes(*raw.enc);
    if (ct == nullptr) {
      problem(fmt::format("{}: <enc> without bytes", name));
    } else if (copy.encType != kEncPreKey && copy.encType != kEncNormal) {
      problem(fmt::format("{}: enc type \"{}\"", name, copy.encType));
    } else if (placed) {
      // There are three outcomes: without a callback or a peer only copy.error is set, since
      // nobody can judge the copy; a failed decryption is also a problem; a success stores the
      // message.
      auto got = p.decrypt ? p.decrypt(placed->pn, copy.encType, *ct) : std::nullopt;
      if (!got) {
        copy.error = std::string(kNoPeer);
      } else if (!got->message) {
        copy.error = got->message.error().text();
        problem(fmt::format("{}: not decrypted: {}", name, copy.error));
      } else {
        copy.message = std::move(*got->message);
        // Only a prekey message carries the sender's identity key, and it is compared only when
        // both the uploaded key and the peer's are known.
        if (copy.encType == kEncPreKey && p.senderIdentity && got->senderIdentity &&
            *got->senderIdentity != *p.senderIdentity) {
          problem(fmt::format("{}: the prekey message carries an identity the device did not upload",
                              name));
        }
      }
    }
    d.copies.push_back(std::move(copy));
  }

  // Who should have had a copy and had none.
  if (fanout) {
    std::vector<std::pair<const AccountInfo*, bool>> accounts{{&p.own, true}};
    // In a chat with oneself the account is listed once; listing it twice would put every device
    // into the hash twice.
    if (p.recipient && p.recipient->phone != p.own.phone) accounts.push_back({&*p.recipient, false});
    for (const auto& [acc, own] : accounts) {
      for (std::uint16_t n : acc->devices) {
        // The sender needs no copy but still counts in the hash. If the recipient has devices 0
        // and 1, the own account 0 and 3, and device 3 sends, three copies are due while the hash
        // covers four addresses.
        if (own && n == p.sender.device) continue;
        const StanzaAddress pn{.user = acc->phone, .device = n,
                               .server = std::string(corvane::DefaultUserServer)};
        // A device counts as served once it was named, even if its copy was faulty; that has been
        // reported already.
        if (!seen.contains(pn.Text())) problem(fmt::format("{}: no copy", pn.Text()));
      }
    }
    // The list both ends hash: the recipient's devices and all the own account's, the sender's
    // included, in the form `to` is written in.
    const bool lidForm = to->server == corvane::HiddenUserServer;
    std::vector<StanzaAddress> list;
    for (const auto& [acc, own] : accounts) {
      auto forms = DeviceAddresses(lidForm ? acc->lid : acc->phone, to->server, acc->devices);
      list.insert(list.end(), forms.begin(), forms.end());
    }
    d.phash = ParticipantHash(list);
  } else if (d.peer && p.own.devices.empty()) {
    problem("the own account has no phone");
  }

  // The content each side got.
  const pb::Message* content = nullptr;
  for (auto& copy : d.copies) {
    if (!copy.message) continue;
    if (copy.own && !d.peer) {
      const pb::Message& m = *copy.message;
      if (!m.has_devicesentmessage()) {
        // An own device needs the wrapper to learn which chat the message belongs to. The
        // destination is compared only for a full fanout, because `to` of a resend names a single
        // device.
        problem(fmt::format("{}: an own device got no deviceSentMessage", copy.device.Text()));
      } else if (m.devicesentmessage().destinationjid() != to->Text() && fanout) {
        problem(fmt::format("{}: deviceSentMessage names {}, want {}", copy.device.Text(),
                            m.devicesentmessage().destinationjid(), to->Text()));
      }
    } else if (!copy.own && copy.message->has_devicesentmessage()) {
      problem(fmt::format("{}: the recipient got the own devices' deviceSentMessage",
                          copy.device.Text()));
    }
    if (!copy.own && content == nullptr) content = &*copy.message;
  }
  // A second pass is needed because an own device's copy may come before the recipient's in the
  // stanza. If no recipient copy was decrypted, as in a chat with oneself, the first own device's
  // inner message becomes the reference for the others.
  for (const auto& copy : d.copies) {
    if (!copy.own || d.peer || !copy.message || !copy.message->has_devicesentmessage()) continue;
    const pb::Message& inner = copy.message->devicesentmessage().message();
    if (content == nullptr) {
      content = &inner;
    } else if (inner.SerializeAsString() != content->SerializeAsString()) {
      problem(fmt::format("{}: the own devices got another message than the recipient",
                          copy.device.Text()));
    }
  }
  if (content != nullptr && !d.peer) {
    if (auto kind = kindOf(*content)) {
      if (message.attr("type") != kind->type) {
        problem(fmt::format("type \"{}\", want \"{}\"", message.attr("type"), kind->type));
      }
      // Goes over the raw list instead of the decrypted copies, so the mediatype is also checked
      // where no peer could decrypt. An empty expected value means that the attribute must be
      // missing or empty.
      for (const auto& raw : raws) {
        if (raw.enc != nullptr && raw.enc->attr("mediatype") != kind->mediaType) {
          problem(fmt::format("{}: mediatype \"{}\", want \"{}\"", raw.device.Text(),
                              raw.enc->attr("mediatype"), kind->mediaType));
        }
      }
    }
  }

  // The device identity goes along exactly with prekey messages.
  const Stanza* identity = message.child("device-identity");
  d.deviceIdentity = identity != nullptr;
  // The identity is required by a prekey message and unwanted without one, so both directions are
  // checked.
  if (anyPreKey && identity == nullptr) problem("a prekey message without <device-identity>");
  if (!anyPreKey && identity != nullptr) problem("<device-identity> without a prekey message");
  if (identity != nullptr) {
    const base::Bytes* b = contentBytes(*identity);
    if (b == nullptr) {
      problem("<device-identity> without bytes");
    } else if (!p.senderIdentity) {
      problem("the sending device uploaded no identity key to check <device-identity> by");
    } else if (auto s = CheckDeviceIdentity(*b, p.accountKey, *p.senderIdentity); !s) {
      problem(s.error().text());
    }
  }

  // Privacy tokens.
  if (const Stanza* t = message.child("tctoken")) {
    // An element without bytes is stored as an empty token, which keeps it distinct from a missing
    // element; cstoken below works the same way.
    d.tctoken = contentBytes(*t) ? *contentBytes(*t) : base::Bytes{};
  }
  if (const Stanza* t = message.child("cstoken")) {
    d.cstoken = contentBytes(*t) ? *contentBytes(*t) : base::Bytes{};
  }
  // Peer messages and single-device resends need no token, and without an expected one a token
  // that came along is recorded but not judged.
  if (p.expectedToken && !d.peer && fanout) {
    if (!d.tctoken) {
      problem("no <tctoken>, though the recipient issued one");
    } else if (*d.tctoken != *p.expectedToken) {
      problem("<tctoken> is not the token the recipient issued");
    }
  }
  return d;
}

}  // namespace velkor::sim::wa
