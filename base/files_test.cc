#include "base/files.h"

#include <gtest/gtest.h>

#include "base/json_file.h"
#include "base/testing/file_modes.h"
#include "base/testing/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // Must stay above dir_, whose initialiser reads it; members are initialised in the order of
  // declaration.
  testing::TempDir tmp_{"files-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, AtomicWriteLeavesNoTempAndPrivateMode) {
  fs::path p = dir_ / "config.json";
  ASSERT_TRUE(writeFileAtomic(p, "first"));
  ASSERT_TRUE(writeFileAtomic(p, "second"));
  EXPECT_EQ(*readFile(p), "second");
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  if (testing::kFileModes) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(FilesTest, FailedRenameKeepsOldFileAndTemp) {
  fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  fs::create_directory(target / "child");  // a non-empty folder cannot be replaced by a file
  auto st = writeFileAtomic(target, "data");
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::exists(dir_ / "occupied.tmp"));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FilesTest, MakeDirsCreatesOwnerOnlyFoldersAndRefusesAFileInTheWay) {
  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(nested));
  ASSERT_TRUE(makeDirs(nested)) << "existing folders are left alone";
  for (const fs::path& made : {dir_ / "a", dir_ / "a" / "b", nested}) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
    if (testing::kFileModes) {
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
  }
  ASSERT_TRUE(writeFileAtomic(dir_ / "file", "x"));
  for (const fs::path& blocked : {dir_ / "file", dir_ / "file" / "sub"}) {
    auto st = makeDirs(blocked);
    ASSERT_FALSE(st) << blocked;
    EXPECT_TRUE(st.error().text().starts_with("mkdir ")) << st.error().text();
  }
  EXPECT_EQ(makeDirs(dir_ / "file").error().text(),
            "mkdir " + asText(dir_ / "file") + ": not a directory");
}

// A folder an older version left open is closed at every depth, keeping what the owner had
// (a read-only file stays read-only), but a link out of it is not followed: what it points to
// belongs elsewhere.
TEST_F(FilesTest, RestrictDirToOwnerClosesEveryEntryButFollowsNoLink) {
  EXPECT_FALSE(restrictDirToOwner(dir_ / "missing"));
  if (!testing::kFileModes) GTEST_SKIP() << "no file modes on this system";
  using fs::perms;
  const perms open = perms::owner_all | perms::group_read | perms::group_exec |
                     perms::others_read | perms::others_exec;
  const perms shared = perms::owner_read | perms::owner_write | perms::group_read |
                       perms::others_read;
  fs::path data = dir_ / "data";
  fs::create_directories(data / "sub");
  fs::path outside = dir_ / "outside";
  for (const fs::path& file : {data / "whatsapp.db", data / "sub" / "kept", data / "read-only", outside})
    ASSERT_TRUE(writeFileAtomic(file, "x"));
  for (const fs::path& folder : {data, data / "sub"}) fs::permissions(folder, open);
  for (const fs::path& file : {data / "whatsapp.db", data / "sub" / "kept", outside})
    fs::permissions(file, shared);
  fs::permissions(data / "read-only", perms::owner_read | perms::others_read);
  fs::create_symlink(outside, data / "link");

  ASSERT_TRUE(restrictDirToOwner(data));
  const struct {
    fs::path path;
    perms want;
  } cases[] = {
      {data, perms::owner_all},
      {data / "sub", perms::owner_all},
      {data / "whatsapp.db", perms::owner_read | perms::owner_write},
      {data / "sub" / "kept", perms::owner_read | perms::owner_write},
      {data / "read-only", perms::owner_read},
      {outside, shared},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fs::status(c.path).permissions() & perms::all, c.want) << c.path;
}

TEST_F(FilesTest, MissingFileIsNotExist) {
  auto r = readFile(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotExist));
}

// Folder and file names outside ASCII (an Arabic user name in the data folder's path) reach the
// system intact, and come back intact in error texts.
TEST_F(FilesTest, NonAsciiNamesRoundTrip) {
  fs::path folder = dir_ / pathFromUtf8("محمد") / pathFromUtf8("متجر");
  ASSERT_TRUE(makeDirs(folder));
  fs::path file = folder / pathFromUtf8("إعدادات.json");
  ASSERT_TRUE(writeFileAtomic(file, "نص"));
  ASSERT_TRUE(writeFileAtomic(file, "نص ثانٍ")) << "replacing an existing file";
  EXPECT_EQ(*readFile(file), "نص ثانٍ");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder / pathFromUtf8("إعدادات.json.tmp")));

  auto missing = readFile(folder / pathFromUtf8("غائب"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_NE(missing.error().text().find("غائب"), std::string::npos) << missing.error().text();
}

struct Sample {
  std::string name = "default";
  int count = 7;
};
void to_json(nlohmann::ordered_json& j, const Sample& s) {
  // ordered_json keeps insertion order, so name is written before count.
  j = nlohmann::ordered_json{{"name", s.name}, {"count", s.count}};
}
void from_json(const nlohmann::ordered_json& j, Sample& s) {
  // An absent key leaves the member as it was, which is how defaults survive a partial file.
  if (j.contains("name")) j.at("name").get_to(s.name);
  if (j.contains("count")) j.at("count").get_to(s.count);
}

TEST_F(FilesTest, JSONKeepsDefaultsOrderAndIndent) {
  Sample s;
  // A missing file counts as success and leaves s untouched.
  ASSERT_TRUE(loadJSON(dir_ / "missing.json", s));
  EXPECT_EQ(s.name, "default");

  ASSERT_TRUE(writeFileAtomic(dir_ / "partial.json", R"({"count": 3})"));
  ASSERT_TRUE(loadJSON(dir_ / "partial.json", s));
  EXPECT_EQ(s.name, "default");
  EXPECT_EQ(s.count, 3);

  s.name = "متجر";
  ASSERT_TRUE(saveJSON(dir_ / "out.json", s));
  // Pins the exact bytes: an indent of one space, non-ASCII text written as it is and no newline
  // at the end.
  EXPECT_EQ(*readFile(dir_ / "out.json"), "{\n \"name\": \"متجر\",\n \"count\": 3\n}");
}

TEST_F(FilesTest, JSONDecodeErrorsAreValues) {
  Sample s;
  ASSERT_TRUE(writeFileAtomic(dir_ / "broken.json", "{\"count\": "));
  EXPECT_FALSE(loadJSON(dir_ / "broken.json", s));
  ASSERT_TRUE(writeFileAtomic(dir_ / "wrongtype.json", R"({"count": "x"})"));
  // The text is valid JSON here; the failure comes from reading a string into the int member.
  EXPECT_FALSE(loadJSON(dir_ / "wrongtype.json", s));
}

// parseJSON builds values its own way (for speed on large objects); the library's parser is the
// reference for what comes out, repeated keys included.
TEST(ParseJSON, GivesWhatTheLibraryParserGives) {
  std::string many = "{";
  // Keys run from k999 down to k0, so a parser that sorted them would give a different dump. The
  // last one, i = 0, closes the object.
  for (int i = 999; i >= 0; --i) many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + (i ? ", " : "}");
  const std::string cases[] = {
      R"({"b": 1, "a": [true, null, 2.5, -3, "x", {"z": {}, "y": []}], "c": "\u00e9"})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": 1, "a": 2, "b": {"x": 1, "x": [1]}, "a": 3, "c": 0, "b": 4})",
      R"([{"k": 1, "k": 2}, {"k": 3}, [], {}])",
      R"("text")",
      "18446744073709551615",
      many,
  };
  for (const auto& text : cases) {
    auto mine = parseJSON(text);
    ASSERT_TRUE(mine) << text;
    // Comparing the dumped text checks key order as well as values.
    EXPECT_EQ(mine->dump(), nlohmann::ordered_json::parse(text).dump()) << text;
  }
  for (const char* bad : {"", "{", R"({"a" 1})", "[1,]", "{} x"}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace base
