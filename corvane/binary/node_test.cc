#include "corvane/binary/node.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using base::Bytes;
using base::toBytes;

Node leaf(std::string tag) { return Node{std::move(tag), {}, {}}; }

// Attributes travel in the map's order, so its comparison must order keys exactly as
// std::string's does: bytes as unsigned values, then the shorter text first.
TEST(NodeTest, AttributeKeysKeepStringOrder) {
  const std::string keys[] = {"",         "a",       "ab",       "b",        "t",
                              "type",     "typ\xff", "\x7f",     "\x80",     "\xe9t\xe9",
                              std::string("a\0b", 3), std::string("a\0", 2), "participant",
                              "participants"};
  AttrKeyLess less;
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      EXPECT_EQ(less(a, b), a < b) << '"' << a << "\" < \"" << b << '"';
    }
  }
  AttrMap attrs{{"type", "a"}, {"\xe9", "b"}, {"id", "c"}, {"t", "d"}};
  std::vector<std::string> order;
  for (const auto& [key, value] : attrs) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "t", "type", "\xe9"}));
  EXPECT_NE(attrs.find(std::string_view("t")), attrs.end());
}

TEST(NodeTest, ChildLookups) {
  Node a{"a", {}, std::vector<Node>{leaf("c")}};
  // The initializer list copies a into root, so the address checks below compare with root's
  // second child and not with the local a.
  Node root{"root", {}, std::vector<Node>{leaf("x"), a, Node{"x", {{"n", "2"}}, {}}}};

  EXPECT_EQ(root.GetChildren().size(), 3u);
  EXPECT_TRUE(leaf("x").GetChildren().empty());
  EXPECT_TRUE((Node{"t", {}, Bytes{1}}).GetChildren().empty());

  auto xs = root.GetChildrenByTag("x");
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_TRUE(xs[0].get().Attrs.empty());
  EXPECT_EQ(xs[1].get().Attrs.size(), 1u);
  EXPECT_TRUE(root.GetChildrenByTag("missing").empty());

  // The node member of the result is a reference, so the binding c names the node inside root and
  // copies nothing.
  auto [c, foundC] = root.GetOptionalChildByTag("a", "c");
  EXPECT_TRUE(foundC);
  EXPECT_EQ(c.Tag, "c");

  // A missing tag yields the deepest node reached: the child a, then the node itself.
  auto [reached, found] = root.GetOptionalChildByTag("a", "b");
  EXPECT_FALSE(found);
  EXPECT_EQ(&reached, &root.GetChildren()[1]);
  EXPECT_EQ(&root.GetChildByTag("a", "b"), &root.GetChildren()[1]);
  EXPECT_EQ(&root.GetChildByTag("b"), &root);
  EXPECT_EQ(&root.GetChildByTag("a"), &root.GetChildren()[1]);
}

// The rendering settings outlive a test, so the defaults are put back after each one; otherwise a
// changed limit or indentation would alter the expected text of whichever test runs next.
class NodeStringTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetIndentXML(false);
    SetMaxBytesToPrintAsHex(128);
  }
};

TEST_F(NodeStringTest, RendersAttributesSortedAndContentByKind) {
  // One attribute or child per rendering path: the absent value prints as nil in angle brackets,
  // the bytes 00 FF are not printable and become hex, and the line break in the text child appears
  // as a backslash and n because indentation is off.
  Node node{"iq",
            {{"to", NewJID("1", DefaultUserServer)},
             {"id", "a1"},
             {"n", std::int64_t{-3}},
             {"ok", true},
             {"none", std::monostate{}}},
            std::vector<Node>{leaf("ping"), Node{"enc", {}, Bytes{0x00, 0xFF}},
                              Node{"body", {}, toBytes("hello")},
                              Node{"text", {}, std::string("line1\nline2")}}};
  EXPECT_EQ(node.String(),
            "<iq id=\"a1\" n=\"-3\" none=\"<nil>\" ok=\"true\" to=\"1@s.whatsapp.net\">"
            "<ping/><enc>00ff</enc><body>hello</body><text>line1\\nline2</text></iq>");
}

TEST_F(NodeStringTest, LongBinaryIsShownAsItsLength) {
  Bytes binary(129, 0x01);
  EXPECT_EQ((Node{"enc", {}, binary}).String(), "<enc><!-- 129 bytes --></enc>");
  // The limit is inclusive: 128 bytes still print as 256 hex digits, while the 129 above were
  // replaced by their length.
  binary.resize(128);
  std::string hex;
  for (int i = 0; i < 128; ++i) hex += "01";
  EXPECT_EQ((Node{"enc", {}, binary}).String(), "<enc>" + hex + "</enc>");
  SetMaxBytesToPrintAsHex(4);
  EXPECT_EQ((Node{"enc", {}, Bytes{1, 2, 3, 4, 5}}).String(), "<enc><!-- 5 bytes --></enc>");
  // Printable text is shown as text whatever its length; invalid UTF-8 is not text.
  EXPECT_EQ((Node{"t", {}, toBytes("مرحبا")}).String(), "<t>مرحبا</t>");
  EXPECT_EQ((Node{"t", {}, Bytes{0xC3}}).String(), "<t>c3</t>");
  // A line break makes a byte string unprintable, so it turns into hex; the same characters held
  // as std::string content would be shown as text.
  EXPECT_EQ((Node{"t", {}, Bytes{'a', '\n'}}).String(), "<t>610a</t>");
}

TEST_F(NodeStringTest, RedactsSecrets) {
  Node mediaConn{"media_conn", {{"auth", "SECRET1"}, {"ip_token", "SECRET2"}, {"ttl", "300"}}, {}};
  EXPECT_EQ(mediaConn.String(),
            "<media_conn auth=\"[redacted]\" ip_token=\"[redacted]\" ttl=\"300\"/>");

  // The children mix byte and string content, since redaction has to work before the kind of
  // content is looked at. The id attribute of token stays visible, and te2 shows that other
  // children of a relay are left alone.
  Node relay{"relay",
             {},
             std::vector<Node>{Node{"token", {{"id", "0"}}, toBytes("SECRET3")},
                               Node{"auth_token", {}, toBytes("SECRET4")},
                               Node{"key", {}, Bytes{1, 2}},
                               Node{"hbh_key", {}, std::string("SECRET5")},
                               Node{"te2", {}, toBytes("visible")}}};
  std::string text = relay.String();
  EXPECT_EQ(text,
            "<relay><token id=\"0\">[redacted]</token><auth_token>[redacted]</auth_token>"
            "<key>[redacted]</key><hbh_key>[redacted]</hbh_key><te2>visible</te2></relay>");
  // Only a relay's own children are redacted.
  EXPECT_EQ((Node{"x", {}, std::vector<Node>{Node{"token", {}, toBytes("t")}}}).String(),
            "<x><token>t</token></x>");
}

TEST_F(NodeStringTest, IndentsSeveralContentLines) {
  SetIndentXML(true);
  Node node{"iq", {{"id", "1"}}, std::vector<Node>{leaf("a"), Node{"b", {}, std::string("x\ny")}}};
  // Node b first renders its two lines with two spaces each, then the outer node adds two more to
  // all of b's lines, which puts x and y at four.
  EXPECT_EQ(node.String(), "<iq id=\"1\">\n  <a/>\n  <b>\n    x\n    y\n  </b>\n</iq>");
  // A single content line stays on the line of its tags even with indentation on.
  EXPECT_EQ((Node{"one", {}, std::vector<Node>{leaf("a")}}).String(), "<one><a/></one>");
}

}  // namespace
}  // namespace corvane
