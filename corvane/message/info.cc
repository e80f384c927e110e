/*
 * Turns a message node's attributes and children into a MessageInfo: who sent it, in which chat,
 * and its metadata. ParseMessageInfo first has ParseMessageSource settle the addresses, where the
 * server of "from" and the caller's own addresses choose the branch, then reads the remaining
 * attributes and walks the children. Attribute getters collect their errors as they go, so values
 * are read first and checked once before returning. Errors in the node's own attributes fail the
 * parse, while a bad bot, meta or verified_name child is only logged and left out.
 */
#include "corvane/message/info.h"

#include <string_view>

#include "corvane/binary/attrs.h"
#include "corvane/log.h"

namespace corvane::message {

const base::Error kErrNoDeviceJID = base::Error::Sentinel("the store doesn't contain a device JID");

namespace {

// Hosted accounts' devices speak as the plain account: their messages belong to the same chat.
JID unhosted(JID jid) {
  // Only the server is replaced; user and device stay, so the sending device can still be told
  // apart.
  if (jid.Server == HostedServer) {
    jid.Server = std::string(DefaultUserServer);
  } else if (jid.Server == HostedLIDServer) {
    jid.Server = std::string(HiddenUserServer);
  }
  return jid;
}

bool onLIDServer(const JID& jid) {
  return jid.Server == HiddenUserServer || jid.Server == HostedLIDServer;
}

// Call this after the last read from the getter, since an error collected later would go
// unnoticed.
base::Status attrErrors(const AttrUtility& ag) {
  if (auto err = ag.Error()) return base::Fail(*err);
  return {};
}

base::Result<MsgBotInfo> parseBot(const Node& child) {
  auto ag = child.AttrGetter();
  MsgBotInfo bot;
  bot.EditType = ag.OptionalString("edit");
  // Only these three edit types refer to an earlier message, so only they read the target and its
  // timestamp, through the non-optional getters. With another value, or none, both fields keep
  // their defaults.
  if (bot.EditType == "inner" || bot.EditType == "last" || bot.EditType == "full") {
    bot.EditTargetID = ag.String("edit_target_id");
    bot.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  bot.ClientThreadID = ag.OptionalString("client_thread_id");
  if (auto st = attrErrors(ag); !st) return base::Fail(st.error());
  return bot;
}

base::Result<MsgMetaInfo> parseMeta(const Node& child) {
  auto ag = child.AttrGetter();
  MsgMetaInfo meta;
  meta.TargetID = ag.OptionalString("target_id");
  meta.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  meta.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  // Assigned only when the attribute was read, so its absence leaves the field at its default.
  if (auto [v, ok] = ag.GetBool("deprecated_lid_session", Presence::kOptional); ok) {
    meta.DeprecatedLIDSession = v;
  }
  meta.ThreadMessageID = ag.OptionalString("thread_msg_id");
  meta.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  if (auto st = attrErrors(ag); !st) return base::Fail(st.error());
  return meta;
}

base::Result<VerifiedName> parseVerifiedName(const Node& child) {
  auto ag = child.AttrGetter();
  VerifiedName vn;
  vn.VerifiedLevel = ag.String("verified_level");
  vn.Version = ag.Int("v");
  vn.HostStorage = ag.Int("host_storage");
  vn.ActualActors = ag.Int("actual_actors");
  vn.PrivacyModeTS = ag.UnixTime("privacy_mode_ts");
  if (auto st = attrErrors(ag); !st) return base::Fail(st.error());
  // Content is a variant: get_if gives null when it holds something other than bytes, such as
  // child nodes. Empty bytes are refused too, so a returned VerifiedName has a non-empty
  // certificate.
  const auto* bytes = std::get_if<base::Bytes>(&child.Content);
  if (bytes == nullptr || bytes->empty()) return base::Failf("verified name has no certificate");
  vn.Certificate = *bytes;
  return vn;
}

}  // namespace

base::Result<VerifiedName> ParseVerifiedName(const Node& node) { return parseVerifiedName(node); }

// Compares the user part alone, so any device or server of the account matches. The guard on an
// empty user keeps an address without one from equalling an unset own address; LID may be unset,
// PN is checked by ParseMessageSource.
bool OwnAddresses::isOwnUser(const JID& jid) const {
  if (jid.User.empty()) return false;
  return jid.User == PN.User || (!LID.User.empty() && jid.User == LID.User);
}

base::Result<MessageSource> ParseMessageSource(const Node& node, const OwnAddresses& own,
                                               bool requireParticipant) {
  if (own.PN.IsZero()) return base::Fail(kErrNoDeviceJID);
  auto ag = node.AttrGetter();
  MessageSource src;
  const JID from = ag.JID("from");
  src.AddressingMode = ag.OptionalString("addressing_mode");
  // Groups and broadcasts share this branch: "from" names the chat and the participant is the
  // sender. IsGroup is therefore true for broadcasts as well.
  if (from.Server == GroupServer || from.Server == BroadcastServer) {
    src.IsGroup = true;
    src.Chat = from;
    src.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    // A phone number address wins when present. Without one, participant_lid is tried unless the
    // mode is "lid", in which case SenderAlt stays empty.
    if (auto pn = ag.OptionalJID("participant_pn")) {
      src.SenderAlt = *pn;
    } else if (src.AddressingMode != "lid") {
      src.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    src.IsFromMe = own.isOwnUser(src.Sender);
    if (from.Server == BroadcastServer) {
      src.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      const auto participants = node.GetOptionalChildByTag("participants");
      if (src.IsFromMe && participants.found) {
        for (const Node& to : participants.node.GetChildren()) {
          if (to.Tag != "to") continue;
          auto tag = to.AttrGetter();
          const JID jid = tag.JID("jid");
          // The server of "jid" decides which half of the pair it fills; the other half comes from
          // the matching peer attribute and may be empty.
          if (jid.Server == HiddenUserServer) {
            src.BroadcastRecipients.push_back({.LID = jid,
                                               .PN = tag.OptionalJIDOrEmpty("peer_recipient_pn")});
          } else {
            src.BroadcastRecipients.push_back(
                {.LID = tag.OptionalJIDOrEmpty("peer_recipient_lid"), .PN = jid});
          }
          // Each "to" child has a getter of its own. Its errors are copied into `ag` so that the
          // check at the end sees them; one bad recipient fails the whole source.
          ag.Errors.insert(ag.Errors.end(), tag.Errors.begin(), tag.Errors.end());
        }
      }
    }
  } else if (from.Server == NewsletterServer) {
    src.Chat = from;
    src.Sender = from;
  } else if (own.isOwnUser(from)) {
    // A direct message sent by the account itself: "from" is the account, so the chat has to come
    // from "recipient". Without that attribute it is the chat with oneself.
    src.IsFromMe = true;
    src.Sender = unhosted(from);
    if (auto recipient = ag.OptionalJID("recipient")) {
      src.Chat = *recipient;
    } else {
      src.Chat = src.Sender.ToNonAD();
    }
    // The alternative address is of the other kind than the chat: a chat on a LID server looks for
    // the phone number, any other for the LID.
    src.RecipientAlt = onLIDServer(src.Chat) ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                                             : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    src.Sender = from;
    const auto meta = node.GetOptionalChildByTag("meta");
    // This getter is separate from `ag`, so its errors do not fail the source. Without a target
    // the chat is the bot itself.
    const auto target = meta.found ? meta.node.AttrGetter().OptionalJID("target_chat_jid")
                                   : std::nullopt;
    src.Chat = target ? target->ToNonAD() : from;
  } else {
    // The server is rewritten first because both the chat and the choice of alternative attribute
    // below depend on it: a sender on HostedLIDServer becomes HiddenUserServer and so reads
    // sender_pn.
    src.Sender = unhosted(from);
    src.Chat = src.Sender.ToNonAD();
    src.SenderAlt = src.Sender.Server == HiddenUserServer ? ag.OptionalJIDOrEmpty("sender_pn")
                                                          : ag.OptionalJIDOrEmpty("sender_lid");
  }
  // Both addresses mean the same device, but the alternative may come without its number: with
  // Sender on device 3 and SenderAlt on 0, SenderAlt becomes 3. A device number already present is
  // kept.
  if (!src.SenderAlt.IsZero() && src.SenderAlt.Device == 0) {
    src.SenderAlt.Device = src.Sender.Device;
  }
  if (auto st = attrErrors(ag); !st) return base::Fail(st.error());
  return src;
}

base::Result<MessageInfo> ParseMessageInfo(const Node& node, const OwnAddresses& own,
                                           Logger* log) {
  auto src = ParseMessageSource(node, own, /*requireParticipant=*/true);
  if (!src) return base::Fail(src.error());
  MessageInfo info;
  // Assigns just the MessageSource base of `info`; the fields MessageInfo adds are filled below.
  static_cast<MessageSource&>(info) = std::move(*src);

  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  if (auto [serverID, ok] = ag.GetInt64("server_id", Presence::kOptional); ok) {
    info.ServerID = serverID;
  }
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  if (auto st = attrErrors(ag); !st) return base::Fail(st.error());

  // From here on failures are not fatal: the field keeps its earlier value, and a null `log` means
  // no warning. If a tag repeats, the last one that parses wins.
  for (const Node& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      if (auto bot = parseBot(child)) {
        info.BotInfo = std::move(*bot);
      } else if (log) {
        log->Warnf("Failed to parse <bot> node in {}: {}", info.ID, bot.error());
      }
    } else if (child.Tag == "meta") {
      if (auto meta = parseMeta(child)) {
        info.MetaInfo = std::move(*meta);
      } else if (log) {
        log->Warnf("Failed to parse <meta> node in {}: {}", info.ID, meta.error());
      }
    } else if (child.Tag == "verified_name") {
      if (auto vn = parseVerifiedName(child)) {
        info.VerifiedName = std::move(*vn);
      } else if (log) {
        log->Warnf("Failed to parse verified_name node in {}: {}", info.ID, vn.error());
      }
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "trace" || child.Tag == "franking") {
      // Nothing this client uses.
    } else if (auto media = child.AttrGetter().OptionalString("mediatype"); !media.empty()) {
      info.MediaType = std::move(media);
    }
  }
  return info;
}

}  // namespace corvane::message
