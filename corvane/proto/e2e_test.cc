// The end-to-end schema against wire bytes worked out by hand from the field tables: a wrong
// field number, wire type or label changes the bytes.
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "corvane/proto/e2e.pb.h"

namespace corvane::proto {
namespace {

// Hexadecimal with spaces between fields, for readability.
std::string unspaced(std::string_view spaced) {
  std::string out;
  for (char c : spaced) {
    if (c != ' ') out += c;
  }
  return out;
}

// The expected strings list fields by ascending number, as the serializer writes them, so the
// order of the setter calls in a case does not matter.
std::string hexOf(const Message& m) { return base::hexEncode(m.SerializeAsString()); }

// Invalid hex is recorded as a failure and yields an empty string. EXPECT is used because ASSERT
// can't return from a function that has a result.
std::string bytesOf(std::string_view spacedHex) {
  auto b = base::hexDecode(unspaced(spacedHex));
  EXPECT_TRUE(b.has_value()) << spacedHex;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// One record to build and its expected encoding. `fill` receives an empty Message.
struct Case {
  const char* name;
  std::function<void(Message&)> fill;
  const char* wire;  // spaced hex
};

// Checks one case in both directions. The trace adds the case name to failures, which would
// otherwise all point at the same lines here.
void expectWire(const Case& c) {
  SCOPED_TRACE(c.name);
  Message m;
  c.fill(m);
  EXPECT_EQ(hexOf(m), unspaced(c.wire));
  // The same bytes decode to a record that encodes to them again.
  Message back;
  ASSERT_TRUE(back.ParseFromString(bytesOf(c.wire)));
  // Unknown fields survive decoding and encoding, so a wrong field number could pass this second
  // comparison. It is the first one, on the record filled by name, that ties names to numbers.
  EXPECT_EQ(hexOf(back), unspaced(c.wire));
}

TEST(E2ESchema, ConversationOnlyIsTagLengthAndText) {
  Message m;
  m.set_conversation("hello");
  // A tag is the field number times 8 plus the wire type: 0a is field 1 with type 2,
  // length-delimited. Then come the length 05 and the five letters.
  EXPECT_EQ(hexOf(m), "0a0568656c6c6f");
}

// A string set to "" differs from one that was not set: the first is written as a tag with length
// 0, the second leaves no bytes.
TEST(E2ESchema, PresenceIsEncodedEvenForEmptyValues) {
  Message none;
  EXPECT_EQ(hexOf(none), "");
  Message empty;
  empty.set_conversation("");
  EXPECT_EQ(hexOf(empty), "0a00");
}

TEST(E2ESchema, ControlAndWrapperRecords) {
  const Case cases[] = {
      {"deviceSentMessage",
       [](Message& m) {
         // From field 16 on a tag takes two bytes, low seven bits first: fa 01 is 0x7a + 128 =
         // 250, which is field 31 with type 2. The length 0c counts the three inner fields, 3 + 6
         // + 3 bytes.
         auto* d = m.mutable_devicesentmessage();
         d->set_destinationjid("j");
         d->mutable_message()->set_conversation("hi");
         d->set_phash("p");
       },
       "fa01 0c  0a 01 6a  12 04 0a 02 6869  1a 01 70"},
      {"senderKeyDistributionMessage",
       [](Message& m) {
         auto* s = m.mutable_senderkeydistributionmessage();
         s->set_groupid("g");
         // Byte values are given as string literals, which end at the first zero byte, so the
         // cases use values without one.
         s->set_axolotlsenderkeydistributionmessage("\x33");
       },
       "12 06  0a 01 67  12 01 33"},
      {"messageContextInfo",
       [](Message& m) {
         auto* c = m.mutable_messagecontextinfo();
         c->mutable_devicelistmetadata()->set_sendertimestamp(7);
         // The second mutable_ call returns the same sub-record, so both values end up in one 0a
         // 04 field. The repeated number is expected unpacked, as 50 01; packed it would be 52 01
         // 01.
         c->mutable_devicelistmetadata()->add_recipientkeyindexes(1);
         c->set_devicelistmetadataversion(2);
         c->set_messagesecret("\x01\x02");
         c->set_messageaddonexpirytype(MessageContextInfo::DEPENDENT_ON_PARENT);
         // b0 01 is 0x30 + 128 = 176, field 22 as a varint, and true is written as 01.
         c->set_lighte2ee(true);
       },
       "9a02 11  0a 04 10 07 50 01  10 02  1a 02 0102  48 02  b001 01"},
      {"protocolMessage edit",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         // The key is a record of its own, 0a 0b, whose length 11 covers four fields of 3, 2, 3
         // and 3 bytes.
         auto* k = p->mutable_key();
         k->set_remotejid("c");
         k->set_fromme(true);
         k->set_id("i");
         k->set_participant("p");
         p->set_type(ProtocolMessage::MESSAGE_EDIT);
         // The new content is a whole Message nested in the protocol message, so its conversation
         // has the same bytes 0a 01 78 as at the top level.
         p->mutable_editedmessage()->set_conversation("x");
         // 1000 is 7 * 128 + 104, so the varint is e8 07: 104 with the continuation bit set, then
         // 7.
         p->set_timestampms(1000);
       },
       "62 17  0a 0b 0a 01 63 10 01 1a 01 69 22 01 70  10 0e  72 03 0a 01 78  78 e807"},
      {"protocolMessage historySyncNotification",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
         auto* h = p->mutable_historysyncnotification();
         h->set_filesha256("\x01");
         // 300 is 2 * 128 + 44 and is written as ac 02. A value over 127 shows that the length of
         // the enclosing record counts both bytes.
         h->set_filelength(300);
         h->set_mediakey("\x02");
         h->set_fileencsha256("\x03");
         h->set_directpath("/d");
         // PUSH_NAME is written by its number, as 30 04. The neighbouring chunk order is 7, so
         // exchanging the two fields would change the bytes.
         h->set_synctype(HistorySyncNotification::PUSH_NAME);
         h->set_chunkorder(7);
         h->set_originalmessageid("m");
         h->set_progress(100);
         h->set_oldestmsginchunktimestampsec(1);
         h->set_initialhistbootstrapinlinepayload("\x04");
         h->set_peerdatarequestsessionid("s");
         h->set_enchandle("e");
       },
       "62 28  10 05  32 24  0a 01 01  10 ac02  1a 01 02  22 01 03  2a 02 2f64  30 04  38 07"
       "  42 01 6d  48 64  50 01  5a 01 04  62 01 73  72 01 65"},
      {"protocolMessage appStateSyncKeyShare",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
         // Four levels of records are nested here. Each length includes the tags and lengths
         // inside it: 0f for the key data, 16 for the key, 18 for the share and 1c for the
         // protocol message.
         auto* k = p->mutable_appstatesynckeyshare()->add_keys();
         k->mutable_keyid()->set_keyid("\xaa");
         auto* d = k->mutable_keydata();
         d->set_keydata("\xbb");
         d->mutable_fingerprint()->set_rawid(1);
         d->mutable_fingerprint()->set_currentindex(2);
         // Each element of the repeated field gets its own tag, and an element of 0 is written
         // too: 18 00 18 03.
         d->mutable_fingerprint()->add_deviceindexes(0);
         d->mutable_fingerprint()->add_deviceindexes(3);
         d->set_timestamp(5);
       },
       "62 1c  10 06  3a 18  0a 16  0a 03 0a 01 aa  12 0f  0a 01 bb"
       "  12 08 08 01 10 02 18 00 18 03  18 05"},
      {"protocolMessage appStateSyncKeyRequest",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
         // The call alone creates the empty sub-record, written as 42 00; without it the request
         // would have no body field at all.
         p->mutable_appstatesynckeyrequest();
       },
       "62 04  10 07  42 00"},
      {"placeholder resend request",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         // The type has the value 16 (10 10) and the request record also has field number 16 (82
         // 01). That agreement is not a rule: in the key share case above, type 6 goes with field
         // 7.
         p->set_type(ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
         auto* r = p->mutable_peerdataoperationrequestmessage();
         r->set_peerdataoperationrequesttype(PLACEHOLDER_MESSAGE_RESEND);
         // The repeated entry holds nothing but the key, so two lengths follow each other closely:
         // 2a 0a for the entry and 0a 08 for the key in it.
         auto* k = r->add_placeholdermessageresendrequest()->mutable_messagekey();
         k->set_remotejid("c");
         k->set_fromme(true);
         k->set_id("i");
       },
       "62 13  10 10  8201 0e  08 04  2a 0a 0a 08 0a 01 63 10 01 1a 01 69"},
      {"placeholder resend response",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
         auto* r = p->mutable_peerdataoperationrequestresponsemessage();
         r->set_peerdataoperationrequesttype(PLACEHOLDER_MESSAGE_RESEND);
         r->set_stanzaid("q");
         // The chain creates the result, then the response inside it, then sets the bytes. This
         // gives the nesting 1a 05, 22 03, 0a 01 05.
         r->add_peerdataoperationresult()
             ->mutable_placeholdermessageresendresponse()
             ->set_webmessageinfobytes("\x05");
       },
       "62 11  10 11  8a01 0c  08 04  12 01 71  1a 05 22 03 0a 01 05"},
      {"protocolMessage lidMigrationMappingSyncMessage",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
         // Type 22 (10 16) belongs to field 23 (ba 01), so the type value can't be used as the
         // field number.
         p->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload("\x06");
       },
       "62 08  10 16  ba01 03 0a 01 06"},
      {"reactionMessage with an empty text",
       [](Message& m) {
         auto* r = m.mutable_reactionmessage();
         r->mutable_key()->set_id("i");
         // The empty text must appear as 12 00. A reader can then tell a reaction with an empty
         // text from one whose text was not set.
         r->set_text("");
         r->set_sendertimestampms(1);
       },
       "f202 09  0a 03 1a 01 69  12 00  20 01"},
      {"keepInChatMessage",
       [](Message& m) {
         auto* k = m.mutable_keepinchatmessage();
         // A key may be partly filled: with fromMe alone it is 0a 02 10 01, and the unset fields
         // leave no bytes.
         k->mutable_key()->set_fromme(true);
         k->set_keeptype(KeepInChatMessage::UNDO_KEEP_FOR_ALL);
         k->set_timestampms(1);
       },
       "9a03 08  0a 02 10 01  10 02  18 01"},
  };
  for (const auto& c : cases) expectWire(c);
}

TEST(E2ESchema, ContentRecords) {
  const Case cases[] = {
      {"imageMessage",
       [](Message& m) {
         auto* i = m.mutable_imagemessage();
         i->set_url("u");
         i->set_mimetype("m");
         i->set_caption("c");
         i->set_filesha256("\x01");
         // Length, height and width get the different values 1, 2 and 3, so that exchanged field
         // numbers show in the bytes 28 01 30 02 38 03.
         i->set_filelength(1);
         i->set_height(2);
         i->set_width(3);
         // Fields of the same name are numbered separately in each media record. The media key is
         // field 8 here (42), 7 in audio (3a), 6 in video (32) and 4 in a sticker (22), so one
         // case can't stand in for the others.
         i->set_mediakey("\x02");
         i->set_fileencsha256("\x03");
         i->set_directpath("/p");
         i->set_mediakeytimestamp(4);
         i->set_jpegthumbnail("\x07");
         i->set_viewonce(true);
       },
       "1a 25  0a 01 75  12 01 6d  1a 01 63  22 01 01  28 01  30 02  38 03  42 01 02  4a 01 03"
       "  5a 02 2f70  60 04  8201 01 07  c801 01"},
      {"audioMessage",
       [](Message& m) {
         auto* a = m.mutable_audiomessage();
         a->set_mimetype("a");
         a->set_filelength(9);
         a->set_ptt(true);
         a->set_mediakey("\x02");
         a->set_fileencsha256("\x03");
         a->set_directpath("/p");
         a->set_mediakeytimestamp(4);
         // The tag a5 01 is field 20 with wire type 5, a fixed 32-bit value. It is stored
         // little-endian, so 0x11223344 appears as 44 33 22 11; a varint would have another tag
         // and length.
         a->set_backgroundargb(0x11223344);
       },
       "42 19  12 01 61  20 09  30 01  3a 01 02  42 01 03  4a 02 2f70  50 04  a501 44332211"},
      {"videoMessage",
       [](Message& m) {
         auto* v = m.mutable_videomessage();
         v->set_mediakey("\x02");
         // Set after the media key but written by number: the key is field 6 (32) and the caption
         // field 7 (3a).
         v->set_caption("c");
         v->set_gifplayback(true);
         v->set_fileencsha256("\x03");
         v->set_directpath("/p");
         v->set_mediakeytimestamp(4);
       },
       "4a 11  32 01 02  3a 01 63  40 01  5a 01 03  6a 02 2f70  70 04"},
      {"ptvMessage and instantVideoMessage",
       [](Message& m) {
         // Two fields with the same inner bytes: 28 03 is field 5 with the value 3. Only the outer
         // tags differ, field 66 (92 04) and field 140 (e2 08).
         m.mutable_ptvmessage()->set_seconds(3);
         m.mutable_instantvideomessage()->set_seconds(3);
       },
       "9204 02 28 03  e208 02 28 03"},
      {"documentMessage",
       [](Message& m) {
         auto* d = m.mutable_documentmessage();
         d->set_mediakey("\x02");
         d->set_filename("f");
         d->set_directpath("/p");
         // The caption is field 20 here (a2 01) and field 3 in an image (1a).
         d->set_caption("c");
       },
       "3a 0e  3a 01 02  42 01 66  52 02 2f70  a201 01 63"},
      {"stickerMessage",
       [](Message& m) {
         auto* s = m.mutable_stickermessage();
         s->set_mediakey("\x02");
         s->set_mimetype("w");
         s->set_directpath("/p");
         s->set_filelength(9);
         s->set_isanimated(true);
         // The tag d2 01 occurs twice in this case. Outside it is the sticker in Message, inside
         // it is the audio record in the sticker; both are field 26 of their own parent.
         s->mutable_audiomessage()->set_ptt(true);
       },
       "d201 13  22 01 02  2a 01 77  42 02 2f70  48 09  68 01  d201 02 30 01"},
      {"extendedTextMessage",
       [](Message& m) {
         auto* e = m.mutable_extendedtextmessage();
         e->set_text("t");
         e->set_title("T");
         // Wire type 5 again: 3d is field 7 as a fixed 32-bit value, so even the small number 1
         // takes four bytes.
         e->set_textargb(1);
         e->set_font(ExtendedTextMessage::SYSTEM_BOLD);
         e->set_previewtype(ExtendedTextMessage::IMAGE);
         // The enum values are written as plain varints: SUB is 2, after the two-byte tag e8 01 of
         // field 29.
         e->set_invitelinkgrouptypev2(ExtendedTextMessage::SUB);
       },
       "32 12  0a 01 74  32 01 54  3d 01000000  48 06  50 05  e801 02"},
      {"locationMessage",
       [](Message& m) {
         auto* l = m.mutable_locationmessage();
         // Coordinates are doubles, wire type 1, in eight little-endian bytes. 1.5 is
         // 0x3ff8000000000000, so it ends in f8 3f, and -2.0 ends in 00 c0.
         l->set_degreeslatitude(1.5);
         l->set_degreeslongitude(-2.0);
         l->set_name("n");
         l->set_address("a");
         // The speed is a 4-byte float: 1.0f is 0x3f800000, written 00 00 80 3f. The integer
         // heading next to it is a varint, 48 5a for 90.
         l->set_speedinmps(1.0f);
         l->set_degreesclockwisefrommagneticnorth(90);
         l->set_comment("k");
       },
       "2a 22  09 000000000000f83f  11 00000000000000c0  1a 01 6e  22 01 61  45 0000803f  48 5a"
       "  5a 01 6b"},
      {"contactMessage",
       [](Message& m) {
         auto* c = m.mutable_contactmessage();
         c->set_displayname("d");
         // Field 16 is the first whose tag needs two bytes (82 01), so this field is 4 bytes long
         // where the display name takes 3.
         c->set_vcard("v");
         c->set_isselfcontact(true);
       },
       "22 0a  0a 01 64  8201 01 76  9001 01"},
  };
  for (const auto& c : cases) expectWire(c);
}

// Each wrapper around {conversation: "a"}: the wrapper's tag, then 05 0a 03 0a 01 61.
TEST(E2ESchema, FutureProofWrappers) {
  using Mutable = FutureProofMessage* (Message::*)();
  // `field` points to the mutable_ accessor of a wrapper. Its type makes the compiler check that
  // each listed field really is a FutureProofMessage, and lets one loop fill them all.
  struct Wrapper {
    const char* name;
    Mutable field;
    const char* tag;
  };
  const Wrapper wrappers[] = {
      {"viewOnceMessage", &Message::mutable_viewoncemessage, "aa02"},
      {"ephemeralMessage", &Message::mutable_ephemeralmessage, "c202"},
      {"documentWithCaptionMessage", &Message::mutable_documentwithcaptionmessage, "aa03"},
      {"viewOnceMessageV2", &Message::mutable_viewoncemessagev2, "ba03"},
      {"editedMessage", &Message::mutable_editedmessage, "d203"},
      {"viewOnceMessageV2Extension", &Message::mutable_viewoncemessagev2extension, "da03"},
      {"botInvokeMessage", &Message::mutable_botinvokemessage, "9a04"},
      {"lottieStickerMessage", &Message::mutable_lottiestickermessage, "d204"},
  };
  for (const auto& w : wrappers) {
    SCOPED_TRACE(w.name);
    Message m;
    (m.*w.field)()->mutable_message()->set_conversation("a");
    // 05 is the length of the wrapper's content, 0a 03 the inner message and 0a 01 61 its text.
    // Since this part is the same for each wrapper, a mismatch in the tag alone means a wrong
    // field number.
    EXPECT_EQ(hexOf(m), std::string(w.tag) + "050a030a0161");
  }
}

// Records the client only tests for presence: set empty, each is its tag and a zero length.
TEST(E2ESchema, PresenceOnlyRecords) {
  // `set` only calls the mutable_ accessor, which is enough to make the record present.
  struct Record {
    const char* name;
    std::function<void(Message&)> set;
    const char* wire;
  };
  const Record records[] = {
      {"contactsArrayMessage", [](Message& m) { m.mutable_contactsarraymessage(); }, "6a00"},
      {"productMessage", [](Message& m) { m.mutable_productmessage(); }, "f20100"},
      {"listMessage", [](Message& m) { m.mutable_listmessage(); }, "a20200"},
      {"orderMessage", [](Message& m) { m.mutable_ordermessage(); }, "b20200"},
      {"listResponseMessage", [](Message& m) { m.mutable_listresponsemessage(); }, "ba0200"},
      {"buttonsMessage", [](Message& m) { m.mutable_buttonsmessage(); }, "d20200"},
      {"buttonsResponseMessage", [](Message& m) { m.mutable_buttonsresponsemessage(); },
       "da0200"},
      {"interactiveResponseMessage", [](Message& m) { m.mutable_interactiveresponsemessage(); },
       "820300"},
      {"pollCreationMessage", [](Message& m) { m.mutable_pollcreationmessage(); }, "8a0300"},
      {"pollUpdateMessage", [](Message& m) { m.mutable_pollupdatemessage(); }, "920300"},
      {"encReactionMessage", [](Message& m) { m.mutable_encreactionmessage(); }, "c20300"},
      {"pinInChatMessage", [](Message& m) { m.mutable_pininchatmessage(); }, "fa0300"},
      {"encEventResponseMessage", [](Message& m) { m.mutable_enceventresponsemessage(); },
       "e20400"},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    Message m;
    r.set(m);
    // Field 13 has a one-byte tag and gives 6a 00. The other entries are above 15 and take three
    // bytes, such as f2 01 00 for field 30.
    EXPECT_EQ(hexOf(m), r.wire);
  }
}

TEST(E2ESchema, UnknownFieldsAreSkippedAndKept) {
  // Known fields with unknown ones between them: a varint (200), a length-delimited field (99),
  // a fixed64 (98), a fixed32 (97), a group (96), an unknown field inside imageMessage (33 and
  // 500), fields inside a record the schema leaves empty (listMessage), and a protocol message
  // type outside the list (99).
  const std::string unknownVarint = "c00c05";
  // 9a 06 is 0x1a + 6 * 128 = 794, field 99 with type 2; two bytes of content follow.
  const std::string unknownBytes = "9a06027a7a";
  const std::string unknownFixed64 = "91060102030405060708";
  const std::string unknownFixed32 = "8d06aabbccdd";
  // A group has no length. It opens with 83 06, field 96 with type 3, and closes with 84 06, the
  // same field with type 4; the 08 01 between them belongs to it.
  const std::string unknownGroup = "83060801" "8406";
  // The known and unknown fields alternate, so the parser must find the exact end of each unknown
  // one to read the next known field. The image's length 0a covers its caption (3 bytes) and two
  // unknown fields (3 and 4 bytes).
  const std::string wire = "0a0161" + unknownVarint + unknownBytes +
                           "1a0a" "1a0163" "880201" "a21f0100" +  // imageMessage
                           unknownFixed64 + "a202030a0178" +     // listMessage
                           unknownFixed32 + "62021063" +          // protocolMessage
                           unknownGroup;
  Message m;
  ASSERT_TRUE(m.ParseFromString(bytesOf(wire)));
  EXPECT_EQ(m.conversation(), "a");
  ASSERT_TRUE(m.has_imagemessage());
  EXPECT_EQ(m.imagemessage().caption(), "c");
  EXPECT_TRUE(m.has_listmessage());
  ASSERT_TRUE(m.has_protocolmessage());
  // 99 (0x63) is not a value of the enum, so the parser keeps it among the unknown fields of the
  // protocol message and leaves the type unset.
  EXPECT_FALSE(m.protocolmessage().has_type());
  EXPECT_EQ(m.protocolmessage().type(), ProtocolMessage::REVOKE);  // the default: test has_type()

  // Nothing is lost when the record is encoded again (the order of fields may change).
  const std::string again = hexOf(m);
  // The nested records are searched for as whole strings, because their unknown fields must stay
  // inside the record they came in and not move to the top level.
  for (const std::string& part :
       {unknownVarint, unknownBytes, unknownFixed64, unknownFixed32, unknownGroup,
        std::string("1a0a1a0163880201a21f0100"), std::string("a202030a0178"),
        std::string("62021063")}) {
    EXPECT_NE(again.find(part), std::string::npos) << part << " missing from " << again;
  }
  // Finding each part does not rule out additions. The equal length shows that nothing was written
  // twice or added, while leaving the order open.
  EXPECT_EQ(again.size(), unspaced(wire).size());
}

}  // namespace
}  // namespace corvane::proto
