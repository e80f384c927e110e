#include "app/update/description.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/update_key.h"
#include "base/files.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

TEST(NewerVersion, ComparesComponentsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.1", "1.2.0", true},    {"1.2.0", "1.2.0", false},  {"1.1.9", "1.2.0", false},
      {"1.10", "1.9", true},       {"1.9", "1.10", false},     {"1.2.0.1", "1.2.0", true},
      {"1.2", "1.2.0", false},     {"1.2.0", "1.2", false},    {"2", "1.99.99", true},
      {"1.2.3", "1.2.10", false},  {"01.2.0", "1.2.0", false}, {"1.x.5", "1.0.4", true},
      {"1.2.0-rc", "1.2.0", false}, {"", "0", false},          {"1.3", "", true},
      {"1..1", "1.0.0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

constexpr std::string_view kBase = "https://updates.example";
constexpr std::string_view kNow = "2027-01-05T01:00:00Z";

class DescriptionTest : public ::testing::Test {
 public:  // the cases' makers take the fixture
  void SetUp() override { ASSERT_TRUE(key_.ok() && otherKey_.ok()); }

  Update release() const {
    return Update{.Version = "1.2.1",
                  .URL = std::string(kBase) + "/velkor-whatsapp-1.2.1",
                  .SHA256 = std::string(64, 'a'),
                  .Size = 1234567,
                  .Notes = "إصلاحات\nوتحسينات"};
  }
  base::Result<Described> read(const json& j, std::string publicKey = "") const {
    UpdateTrust trust{std::string(kBase), publicKey.empty() ? key_.publicHex() : publicKey,
                      "1.2.0"};
    return readDescription(j.dump(), trust, *base::Time::Parse(kNow));
  }

  testing::TestUpdateKey key_, otherKey_;
};

TEST_F(DescriptionTest, OffersOnlyNewerSoundSignedRecentDescriptions) {
  const std::string published(kNow);
  // How each case's latest.json is made: from the release, signed, then changed.
  struct Case {
    const char* name;
    std::function<json(const DescriptionTest&)> make;
    bool offered;
  };
  auto signedWith = [published](std::function<void(Update&)> change, std::string at = "") {
    return [=](const DescriptionTest& t) {
      Update u = t.release();
      change(u);
      return t.key_.describe(u, at.empty() ? published : at);
    };
  };
  auto changedAfter = [published](const char* field, json value) {
    return [=](const DescriptionTest& t) {
      json j = t.key_.describe(t.release(), published);
      j[field] = value;
      return j;
    };
  };
  const Case cases[] = {
      {"a newer release", signedWith([](Update&) {}), true},
      {"the running version", signedWith([](Update& u) { u.Version = "1.2.0"; }), false},
      {"an older version", signedWith([](Update& u) { u.Version = "1.1.9"; }), false},
      {"upper-case digest", signedWith([](Update& u) { u.SHA256 = std::string(64, 'A'); }), false},
      {"short digest", signedWith([](Update& u) { u.SHA256 = std::string(63, 'a'); }), false},
      {"foreign host",
       signedWith([](Update& u) { u.URL = "https://elsewhere.example/velkor-whatsapp"; }), false},
      {"host that only starts like the base",
       signedWith([](Update& u) { u.URL = std::string(kBase) + ".evil/velkor-whatsapp"; }), false},
      {"size 0", signedWith([](Update& u) { u.Size = 0; }), false},
      {"size 64 MiB", signedWith([](Update& u) { u.Size = kMaxUpdateSize; }), true},
      {"size 64 MiB + 1", signedWith([](Update& u) { u.Size = kMaxUpdateSize + 1; }), false},
      {"line break in the version",
       signedWith([](Update& u) { u.Version = "1.2.1\nurl https://elsewhere"; }), false},
      {"signed 29 days ago", signedWith([](Update&) {}, "2026-12-07T01:00:00Z"), true},
      {"signed 31 days ago", signedWith([](Update&) {}, "2026-12-05T01:00:00Z"), false},
      {"signed two days ahead", signedWith([](Update&) {}, "2027-01-07T01:00:00Z"), false},
      {"published with an offset", signedWith([](Update&) {}, "2027-01-05T02:00:00+01:00"), false},
      {"published with a fraction", signedWith([](Update&) {}, "2027-01-05T01:00:00.5Z"), false},
      {"published missing", changedAfter("published", nullptr), false},
      {"signature missing", changedAfter("signature", nullptr), false},
      {"signature not base64", changedAfter("signature", "not base64!"), false},
      {"signature of 63 bytes", changedAfter("signature", base::base64Encode(std::string(63, 'x'))),
       false},
      {"signed by another key",
       [published](const DescriptionTest& t) { return t.otherKey_.describe(t.release(), published); },
       false},
      {"version changed after signing", changedAfter("version", "9.9.9"), false},
      {"url changed after signing", changedAfter("url", std::string(kBase) + "/other"), false},
      {"digest changed after signing", changedAfter("sha256", std::string(64, 'b')), false},
      {"size changed after signing", changedAfter("size", 7654321), false},
      {"notes changed after signing", changedAfter("notes", "other notes"), false},
      {"published changed after signing", changedAfter("published", "2027-01-04T01:00:00Z"),
       false},
  };
  for (const Case& c : cases) {
    auto described = read(c.make(*this));
    ASSERT_TRUE(described) << c.name << ": " << described.error().text();
    EXPECT_EQ(described->offered.has_value(), c.offered) << c.name << ": " << described->ignoredBecause;
    if (c.offered) {
      EXPECT_EQ(described->offered->Version, "1.2.1") << c.name;
    } else {
      EXPECT_FALSE(described->ignoredBecause.empty()) << c.name;
    }
  }
  auto offered = read(key_.describe(release(), published));
  ASSERT_TRUE(offered && offered->offered);
  EXPECT_EQ(*offered->offered, release());
}

TEST_F(DescriptionTest, WithoutAKeyNothingIsOffered) {
  UpdateTrust trust{std::string(kBase), "", "1.2.0"};
  auto described = readDescription(key_.describe(release(), std::string(kNow)).dump(), trust,
                                   *base::Time::Parse(kNow));
  ASSERT_TRUE(described);
  EXPECT_FALSE(described->offered);
}

TEST_F(DescriptionTest, UnreadableDescriptionsFail) {
  json good = key_.describe(release(), std::string(kNow));
  auto with = [&](const char* field, json value) {
    json j = good;
    j[field] = value;
    return j.dump();
  };
  const std::string bodies[] = {
      "", "not json", "[1,2]", "\"text\"", with("size", "1234567"), with("size", 1.5),
      with("size", 18446744073709551615ull), with("version", 121), with("notes", json::array()),
      std::string(kMaxDescriptionBytes + 1, ' '),
  };
  UpdateTrust trust{std::string(kBase), key_.publicHex(), "1.2.0"};
  for (const std::string& body : bodies)
    EXPECT_FALSE(readDescription(body, trust, *base::Time::Parse(kNow))) << body.substr(0, 80);
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

// The maker's tool, run as the maker runs it, against the program's own check.
TEST(SignUpdateTool, WritesADescriptionTheProgramOffers) {
  testing::TestUpdateKey key;
  ASSERT_TRUE(key.ok());
  base::testing::TempDir tmp;
  const auto keyFile = tmp.path() / "maker.pem", program = tmp.path() / "velkor-whatsapp-1.2.1",
             out = tmp.path() / "latest.json";
  ASSERT_TRUE(base::writeFileAtomic(keyFile, key.privatePEM()));
  ASSERT_TRUE(base::writeFileAtomic(program, "the new program"));
  const std::string notes = "إصلاح \"الرد\"\nوسطر ثان";
  auto run = [&](std::vector<std::string> args) -> int {
    base::testing::ChildProcess tool({.program = VELKOR_SIGN_TOOL, .args = std::move(args),
                                      .stderrFile = tmp.path() / "stderr.txt"});
    return tool.wait(std::chrono::seconds(30)).value_or(-1);
  };
  const std::vector<std::string> args = {"--key", keyFile.string(), "--file", program.string(),
                                         "--version", "1.2.1", "--base", std::string(kBase) + "/",
                                         "--notes", notes, "--out", out.string()};
  auto withPublished = args;
  withPublished.insert(withPublished.end(), {"--published", "2027-01-04T12:00:00Z"});
  ASSERT_EQ(run(withPublished), 0);

  auto text = base::readFile(out);
  ASSERT_TRUE(text);
  UpdateTrust trust{std::string(kBase), key.publicHex(), "1.2.0"};
  auto described = readDescription(*text, trust, *base::Time::Parse(kNow));
  ASSERT_TRUE(described) << described.error().text();
  ASSERT_TRUE(described->offered) << described->ignoredBecause;
  EXPECT_EQ(*described->offered,
            (Update{.Version = "1.2.1",
                    .URL = std::string(kBase) + "/velkor-whatsapp-1.2.1",
                    .SHA256 = "cb7fbcc757ef13dcbd37dbfbf0a4e0aface09c74da509a7169b18d9a25d97208",
                    .Size = 15,
                    .Notes = notes}));

  // Signed by another key, the same file is not offered.
  testing::TestUpdateKey other;
  UpdateTrust otherTrust{std::string(kBase), other.publicHex(), "1.2.0"};
  auto foreign = readDescription(*text, otherTrust, *base::Time::Parse(kNow));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->offered);

  EXPECT_EQ(run({"--key", keyFile.string()}), 2);  // flags missing
  ASSERT_TRUE(base::writeFileAtomic(keyFile, "not a key"));
  EXPECT_EQ(run(args), 1);
}

}  // namespace
}  // namespace velkor
