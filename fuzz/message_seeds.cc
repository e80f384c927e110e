// Writes the seed inputs of message_stanza_fuzz and message_proto_fuzz into <dir>/message_stanza
// and <dir>/message_proto: end-to-end messages of each kind, bare and in their wrappers, and
// message and receipt stanzas of each address form carrying them (sealed, see the stanza target)
// or carrying random ciphertext. Deterministic, so the committed corpus can be made again.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "corvane/binary/encoder.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "corvane/types/jid.h"

namespace {

using corvane::AttrMap;
using corvane::Node;
namespace proto = corvane::proto;
namespace fs = std::filesystem;

// Must match the target's mode bits.
constexpr std::uint8_t kModeRaw = 0;
constexpr std::uint8_t kModeSealed = 1;
// Contains the sealed bit (1) plus a second bit (2), so a test for the sealed bit also matches
// this mode.
constexpr std::uint8_t kModeSealedFromPhone = 3;

// Accepts only text that ParseJID can parse, because the result is dereferenced directly. The
// callers here pass fixed literals.
corvane::JID jid(std::string_view text) { return *corvane::ParseJID(text); }

// Filler that is the same on every run: byte i is seed + 37 * i, cut to 8 bits. Seed 'k' (107)
// gives 107, 144, 181 and so on. As 37 is odd, no value repeats within the first 256 bytes.
std::string bytesOfSize(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 37);
  return out;
}

// A ContextInfo as a reply carries it (stanza id, participant, quoted text); the schema keeps it
// as unknown fields.
std::string replyContext() {
  proto::Message quoted;
  quoted.set_conversation("Do you deliver on Saturdays?");
  std::string ctx;
  // Writes one length-delimited protobuf field by hand. Tag and length take one byte each, so the
  // number must stay below 16 and the value below 128 bytes. Field 1 with its 20-character id
  // starts with 0x0a, 0x14.
  auto field = [&ctx](int number, const std::string& value) {
    ctx.push_back(static_cast<char>(number << 3 | 2));
    ctx.push_back(static_cast<char>(value.size()));
    ctx += value;
  };
  field(1, "3EB0C431C26A1916E07A");
  field(2, "15551234567@s.whatsapp.net");
  field(3, quoted.SerializeAsString());
  return ctx;
}

// Builds the named messages that feed both corpora. A name becomes a file name in message_proto
// and, after "sealed_", in message_stanza, so names must be unique or a later seed overwrites an
// earlier one.
std::vector<std::pair<std::string, proto::Message>> messages() {
  std::vector<std::pair<std::string, proto::Message>> out;
  // The returned reference points into the vector and may dangle once another add makes it grow.
  // Finish filling one message before adding the next.
  auto add = [&out](std::string name) -> proto::Message& {
    out.emplace_back(std::move(name), proto::Message{});
    return out.back().second;
  };

  add("conversation").set_conversation("Hello, is the shop open today?");

  auto& ext = add("extended_text_reply");
  ext.mutable_extendedtextmessage()->set_text("Yes, until six. See https://example.com/hours");
  ext.mutable_extendedtextmessage()->set_matchedtext("https://example.com/hours");
  ext.mutable_extendedtextmessage()->set_title("Opening hours");
  ext.mutable_extendedtextmessage()->mutable_contextinfo()->ParseFromString(replyContext());

  // Kept as a separate local because it is copied three times: bare, inside two nested wrappers,
  // and inside the view-once extension wrapper.
  proto::Message image;
  image.mutable_imagemessage()->set_caption("the red one");
  image.mutable_imagemessage()->set_mimetype("image/jpeg");
  image.mutable_imagemessage()->set_mediakey(bytesOfSize(32, 'k'));
  image.mutable_imagemessage()->set_filelength(48213);
  add("image") = image;

  // Two wrappers deep, so unwrapping has to continue past the first layer to reach the image.
  auto& ephemeral = add("ephemeral_view_once_v2_image");
  *ephemeral.mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessagev2()
       ->mutable_message() = image;

  auto& ext2 = add("view_once_v2_extension");
  *ext2.mutable_viewoncemessagev2extension()->mutable_message() = image;

  // The secret sits on the outermost message while the text lies two wrappers further in. This
  // exercises the rule, checked by message_proto_fuzz, that the unwrapped copy keeps the outer
  // context info.
  auto& phone = add("device_sent_ephemeral_with_secret");
  phone.mutable_devicesentmessage()->set_destinationjid("15551234567@s.whatsapp.net");
  phone.mutable_devicesentmessage()->set_phash("2:abc");
  phone.mutable_devicesentmessage()->mutable_message()->mutable_ephemeralmessage()
      ->mutable_message()->set_conversation("see you");
  phone.mutable_messagecontextinfo()->set_messagesecret(bytesOfSize(32, 's'));

  // The protocol message here is inside the edit wrapper, not at the top level, so stanzas() seals
  // this seed as coming from a contact rather than from the phone.
  auto& edit = add("edited");
  edit.mutable_editedmessage()->mutable_message()->mutable_protocolmessage()->set_type(
      proto::ProtocolMessage::MESSAGE_EDIT);
  edit.mutable_editedmessage()->mutable_message()->mutable_protocolmessage()
      ->mutable_editedmessage()->set_conversation("corrected text");

  auto& doc = add("document_with_caption");
  auto* d = doc.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage();
  d->set_filename("invoice.pdf");
  d->set_caption("your invoice");
  d->set_mimetype("application/pdf");

  auto& bot = add("bot_invoke");
  bot.mutable_botinvokemessage()->mutable_message()->set_conversation("@ai what time is it");

  // Calling the mutable accessor is enough to mark the sticker as present, so it is serialised as
  // an empty submessage.
  auto& lottie = add("lottie_sticker");
  lottie.mutable_lottiestickermessage()->mutable_message()->mutable_stickermessage();

  // The key names the same id that message() gives its stanzas and that replyContext() quotes.
  auto& reaction = add("reaction");
  reaction.mutable_reactionmessage()->set_text("\xF0\x9F\x91\x8D");
  reaction.mutable_reactionmessage()->mutable_key()->set_id("3EB0C431C26A1916E07A");

  // Carries a key distribution and ordinary text together, so handling one must not hide the
  // other. The 70 key bytes are filler.
  auto& skdm = add("sender_key_distribution");
  skdm.mutable_senderkeydistributionmessage()->set_groupid("120363000000000001@g.us");
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      bytesOfSize(70, 0x33));
  skdm.set_conversation("hello group");

  // From here on, the messages with a top-level protocol message are the ones stanzas() marks as
  // sent by the phone.
  auto& hist = add("protocol_history_sync");
  auto* pm = hist.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  pm->mutable_historysyncnotification()->set_synctype(proto::HistorySyncNotification::RECENT);
  pm->mutable_historysyncnotification()->set_directpath("/v/t62/hist");
  pm->mutable_historysyncnotification()->set_chunkorder(1);

  auto& keys = add("protocol_app_state_keys");
  auto* key = keys.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(bytesOfSize(6, 'i'));
  key->mutable_keydata()->set_keydata(bytesOfSize(32, 'd'));
  key->mutable_keydata()->set_timestamp(1700000000);

  // The mapping is serialised first and then stored as a bytes field, so a reader has to parse
  // twice: the outer message, then the payload within it.
  auto& lid = add("protocol_lid_migration");
  proto::LIDMigrationMappingSyncPayload payload;
  auto* mapping = payload.add_pntolidmappings();
  mapping->set_pn(15551234567);
  mapping->set_assignedlid(987654321);
  payload.set_chatdbmigrationtimestamp(1700000000);
  lid.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()
      ->set_encodedmappingpayload(payload.SerializeAsString());

  auto& resend = add("protocol_placeholder_resend_response");
  auto* resp = resend.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(proto::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid("3EB0AAAA");
  resp->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes(bytesOfSize(40, 'w'));

  auto& unknown = add("unknown_fields_kept");
  unknown.set_conversation("newer sender");
  // The tag is 100 << 3 | 2 = 802, which as a varint is 0xa2 0x06. The literal is split after \x03
  // because a, b and c are hex digits and would otherwise be read as part of the escape.
  unknown.mutable_unknown_fields()->append("\xa2\x06\x03" "abc", 6);  // field 100, 3 bytes
  return out;
}

// Stores the content as bytes, not as a text value. Raw seeds pass filler here, while sealed seeds
// pass the serialised message itself, still unencrypted.
Node enc(const std::string& type, std::string content) {
  return Node{.Tag = "enc",
              .Attrs = {{"v", std::string("2")}, {"type", type}},
              .Content = base::Bytes(content.begin(), content.end())};
}

// Callers supply the addressing attributes. The four set here overwrite any the caller gave under
// the same names, and their fixed values keep the output reproducible.
Node message(AttrMap attrs, std::vector<Node> children) {
  attrs["id"] = std::string("3EB0C431C26A1916E07A");
  attrs["t"] = std::string("1734250000");
  attrs["type"] = std::string("text");
  attrs["notify"] = std::string("Amina");
  return Node{.Tag = "message", .Attrs = std::move(attrs), .Content = std::move(children)};
}

// One stanza seed: the name becomes the file name, the mode its first byte, and the encoded node
// the rest.
struct Stanza {
  std::string name;
  std::uint8_t mode;
  Node node;
};

std::vector<Stanza> stanzas(const std::vector<std::pair<std::string, proto::Message>>& protos) {
  std::vector<Stanza> out;
  // Despite its name this is a fixed 200-byte pattern, so repeated runs write identical files.
  const std::string random = bytesOfSize(200, 0x5c);
  auto add = [&out](std::string name, std::uint8_t mode, Node node) {
    out.push_back({std::move(name), mode, std::move(node)});
  };
  // Every address form, with a ciphertext that does not decrypt.
  add("pn_with_lid_alt", kModeRaw,
      message({{"from", jid("15551234567:2@s.whatsapp.net")}, {"sender_lid", jid("456@lid")}},
              {enc("msg", random)}));
  add("lid_with_pn_alt", kModeRaw,
      message({{"from", jid("456:3@lid")}, {"sender_pn", jid("15551234567@s.whatsapp.net")},
               {"addressing_mode", std::string("lid")}},
              {enc("pkmsg", random)}));
  add("hosted", kModeRaw, message({{"from", jid("123:99@hosted")}}, {enc("msg", random)}));
  // Here the sender is the account's own number, so the chat partner appears in the recipient
  // attribute, with the lid form of that partner alongside.
  add("own_phone_to_recipient", kModeRaw,
      message({{"from", jid("1000@s.whatsapp.net")}, {"recipient", jid("123@s.whatsapp.net")},
               {"peer_recipient_lid", jid("456@lid")}},
              {enc("msg", random)}));
  // The group is in from and the actual sender in participant, with a phone-number alternative.
  // Two payloads of different types share the stanza.
  add("group_skmsg", kModeRaw,
      message({{"from", jid("120363@g.us")}, {"participant", jid("456:1@lid")},
               {"participant_pn", jid("123@s.whatsapp.net")},
               {"addressing_mode", std::string("lid")}},
              {enc("pkmsg", random), enc("skmsg", random)}));
  add("status", kModeRaw,
      message({{"from", jid("status@broadcast")}, {"participant", jid("123@s.whatsapp.net")}},
              {enc("skmsg", random)}));
  // The recipients of the list are nested in a participants child, each with its own alternate
  // address, next to the payload.
  add("own_broadcast_list", kModeRaw,
      message({{"from", jid("777@broadcast")}, {"participant", jid("1000:5@s.whatsapp.net")},
               {"recipient", jid("1000@s.whatsapp.net")}},
              {Node{.Tag = "participants",
                    .Content = std::vector<Node>{
                        Node{.Tag = "to",
                             .Attrs = {{"jid", jid("456@lid")},
                                       {"peer_recipient_pn", jid("123@s.whatsapp.net")}}}}},
               enc("msg", random)}));
  add("bot_in_chat", kModeRaw,
      message({{"from", jid("867051314767696@bot")}},
              {Node{.Tag = "meta", .Attrs = {{"target_chat_jid", jid("123:4@s.whatsapp.net")}}},
               Node{.Tag = "bot", .Attrs = {{"edit", std::string("last")},
                                            {"edit_target_id", std::string("X")},
                                            {"sender_timestamp_ms", std::string("1")}}},
               enc("msmsg", random)}));
  // Has no enc child at all, so a reader must cope with a message that brings no payload.
  add("unavailable", kModeRaw,
      message({{"from", jid("123:2@s.whatsapp.net")}},
              {Node{.Tag = "unavailable", .Attrs = {{"type", std::string("view_once")}}}}));
  add("rich_children", kModeRaw,
      message({{"from", jid("123@s.whatsapp.net")}, {"server_id", std::string("77")},
               {"category", std::string("peer")}},
              {Node{.Tag = "verified_name",
                    .Attrs = {{"verified_level", std::string("high")}, {"v", std::string("1")},
                              {"host_storage", std::string("1")},
                              {"actual_actors", std::string("1")},
                              {"privacy_mode_ts", std::string("1")}},
                    .Content = base::Bytes{1, 2, 3}},
               Node{.Tag = "multicast"},
               Node{.Tag = "franking"},
               enc("msg", random)}));
  {
    // The body is a readable serialised message in a plaintext child, so it needs no sealing even
    // though the seed is in raw mode.
    proto::Message m;
    m.set_conversation("news");
    const std::string body = m.SerializeAsString();
    add("newsletter_plaintext", kModeRaw,
        message({{"from", jid("555@newsletter")}},
                {Node{.Tag = "plaintext", .Content = base::Bytes(body.begin(), body.end())},
                 Node{.Tag = "meta", .Attrs = {{"msg_edit_t", std::string("1700000000000")},
                                               {"original_msg_t", std::string("1700000000")}}}}));
  }

  // Sealed: each end-to-end message from a contact, and the protocol messages from the phone.
  for (const auto& [name, m] : protos) {
    // Looks at the top level only. A protocol message gets the peer category and mode 3, and
    // everything else gets mode 1: "sealed_conversation" starts with byte 1,
    // "sealed_protocol_history_sync" with byte 3.
    const bool protocol = m.has_protocolmessage();
    Node n = message({{"from", jid("456:2@lid")}}, {enc("pkmsg", m.SerializeAsString())});
    if (protocol) n.Attrs["category"] = std::string("peer");
    add("sealed_" + name, protocol ? kModeSealedFromPhone : kModeSealed, std::move(n));
  }
  {
    proto::Message a;
    a.set_conversation("first");
    proto::Message b;
    b.set_conversation("second");
    // Two version 2 payloads in one stanza, followed by a version 3 one. The last is built by hand
    // because enc() always writes version 2; its bytes 0x0a, 0x00 are field 1 with length zero.
    add("sealed_two_encs_and_v3", kModeSealed,
        message({{"from", jid("456:2@lid")}},
                {enc("msg", a.SerializeAsString()), enc("msg", b.SerializeAsString()),
                 Node{.Tag = "enc",
                      .Attrs = {{"v", std::string("3")}, {"type", std::string("msg")}},
                      .Content = base::Bytes{0x0a, 0x00}}}));
  }

  // Receipts.
  auto receipt = [](AttrMap attrs, std::vector<Node> children = {}) {
    Node n{.Tag = "receipt", .Attrs = std::move(attrs)};
    // A receipt without children keeps its content unset instead of holding an empty list.
    if (!children.empty()) n.Content = std::move(children);
    return n;
  };
  // Covers two message ids in one receipt: A on the stanza itself and B in the list.
  add("receipt_read_list", kModeRaw,
      receipt({{"from", jid("123@s.whatsapp.net")}, {"id", std::string("A")},
               {"t", std::string("9")}, {"type", std::string("read")}},
              {Node{.Tag = "list",
                    .Content = std::vector<Node>{
                        Node{.Tag = "item", .Attrs = {{"id", std::string("B")}}}}}}));
  // The stanza has no id of its own. The message key is on the participants child, and each user
  // entry has its own time and type, here 10 against the outer 9.
  add("receipt_grouped", kModeRaw,
      receipt({{"from", jid("120363@g.us")}, {"t", std::string("9")}},
              {Node{.Tag = "participants",
                    .Attrs = {{"key", std::string("K")}},
                    .Content = std::vector<Node>{
                        Node{.Tag = "user", .Attrs = {{"jid", jid("123@s.whatsapp.net")},
                                                      {"t", std::string("10")},
                                                      {"type", std::string("read")}}}}}}));
  add("receipt_retry_in_group", kModeRaw,
      receipt({{"from", jid("120363@g.us")}, {"participant", jid("456:1@lid")},
               {"id", std::string("A")}, {"t", std::string("9")},
               {"type", std::string("retry")}}));
  return out;
}

// Truncation lets a rerun replace earlier seeds, and binary mode stops newline bytes from being
// translated. A path that cannot be opened gives false.
bool writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

// Returns 2 for wrong usage and 1 at the first seed that cannot be encoded or written, leaving the
// files written so far in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Existing directories are fine, so the program can run over a corpus that is already there.
  fs::create_directories(root / "message_proto");
  fs::create_directories(root / "message_stanza");
  // Built once and used for both corpora, so each bare message and its sealed stanza come from the
  // same content.
  const auto protos = messages();
  for (const auto& [name, m] : protos) {
    if (!writeFile(root / "message_proto" / name, m.SerializeAsString())) return 1;
  }
  for (const auto& s : stanzas(protos)) {
    auto frame = corvane::Marshal(s.node);
    if (!frame) {
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), frame.error().text().c_str());
      return 1;
    }
    // The file is the mode byte followed directly by the marshalled frame, with no length or
    // separator between them.
    std::string bytes(1, static_cast<char>(s.mode));
    bytes.append(frame->begin(), frame->end());
    if (!writeFile(root / "message_stanza" / s.name, bytes)) return 1;
  }
  return 0;
}
