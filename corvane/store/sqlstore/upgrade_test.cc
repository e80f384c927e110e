// The schema in the file: what a new database holds, what every earlier schema level turns
// into, and the version rows that make opening refuse or accept a file.
#include "corvane/store/sqlstore/upgrade.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "corvane/store/sqlstore/container.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/testing/device_dir.h"

namespace corvane::sqlstore {
namespace {

base::Context bg() { return base::Context::Background(); }

struct Column {
  std::string type;
  bool notNull = false;
  // Holds SQL text, not a value: DEFAULT '' arrives as two quote characters, which keeps it
  // distinct from a column with no default at all.
  std::string dflt;  // as written in the declaration; empty: none
  int pk = 0;        // position in the primary key, 0 when not part of it
  friend bool operator==(const Column&, const Column&) = default;
};
using Table = std::map<std::string, Column>;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Column.
// Without it a mismatch would be printed as raw bytes.
void PrintTo(const Column& c, std::ostream* os) {
  *os << c.type << (c.notNull ? " NOT NULL" : "") << " default=" << c.dflt << " pk=" << c.pk;
}

// The schema as the device store defines it.
std::map<std::string, Table> expectedSchema() {
  // Key columns mostly use the nullable form because in SQLite a non-INTEGER PRIMARY KEY does not
  // imply NOT NULL. The NN variants stand only where the declaration says NOT NULL itself.
  Column text{"TEXT"}, textNN{"TEXT", true}, bytea{"bytea"}, byteaNN{"bytea", true},
      bigintNN{"BIGINT", true};
  // Takes the column by value, so the shared templates above stay unchanged. Positions count from
  // 1: pk(text, 2) is a nullable TEXT column that comes second in the primary key.
  auto pk = [](Column c, int n) {
    c.pk = n;
    return c;
  };
  // Both map levels are sorted by name, so the order of columns within a table plays no part in
  // the comparison. CHECK constraints are not represented here either.
  return {
      {"corvane_device",
       {{"jid", pk(text, 1)},
        {"lid", text},
        {"facebook_uuid", {"uuid"}},
        {"registration_id", bigintNN},
        {"noise_key", byteaNN},
        {"identity_key", byteaNN},
        {"signed_pre_key", byteaNN},
        {"signed_pre_key_id", {"INTEGER", true}},
        {"signed_pre_key_sig", byteaNN},
        {"adv_key", byteaNN},
        {"adv_details", byteaNN},
        {"adv_account_sig", byteaNN},
        {"adv_account_sig_key", byteaNN},
        {"adv_device_sig", byteaNN},
        {"platform", {"TEXT", true, "''"}},
        {"business_name", {"TEXT", true, "''"}},
        {"push_name", {"TEXT", true, "''"}},
        {"lid_migration_ts", {"BIGINT", true, "0"}},
        {"companion_meta_nonce", {"TEXT", true, "''"}}}},
      {"corvane_identity_keys",
       {{"our_jid", pk(text, 1)}, {"their_id", pk(text, 2)}, {"identity", byteaNN}}},
      {"corvane_pre_keys",
       {{"jid", pk(text, 1)},
        {"key_id", pk({"INTEGER"}, 2)},
        {"key", byteaNN},
        {"uploaded", {"BOOLEAN", true}}}},
      {"corvane_sessions",
       {{"our_jid", pk(text, 1)}, {"their_id", pk(text, 2)}, {"session", bytea}}},
      {"corvane_sender_keys",
       {{"our_jid", pk(text, 1)},
        {"chat_id", pk(text, 2)},
        {"sender_id", pk(text, 3)},
        {"sender_key", byteaNN}}},
      {"corvane_app_state_sync_keys",
       {{"jid", pk(text, 1)},
        {"key_id", pk(bytea, 2)},
        {"key_data", byteaNN},
        {"timestamp", bigintNN},
        {"fingerprint", byteaNN}}},
      {"corvane_app_state_version",
       {{"jid", pk(text, 1)}, {"name", pk(text, 2)}, {"version", bigintNN}, {"hash", byteaNN}}},
      {"corvane_app_state_mutation_macs",
       {{"jid", pk(text, 1)},
        {"name", pk(text, 2)},
        {"version", pk({"BIGINT"}, 3)},
        {"index_mac", pk(bytea, 4)},
        {"value_mac", byteaNN}}},
      {"corvane_contacts",
       {{"our_jid", pk(text, 1)},
        {"their_jid", pk(text, 2)},
        {"first_name", text},
        {"full_name", text},
        {"push_name", text},
        {"business_name", text},
        {"redacted_phone", text}}},
      {"corvane_chat_settings",
       {{"our_jid", pk(text, 1)},
        {"chat_jid", pk(text, 2)},
        {"muted_until", {"BIGINT", true, "0"}},
        {"pinned", {"BOOLEAN", true, "false"}},
        {"archived", {"BOOLEAN", true, "false"}},
        {"wasa_root_secret_id", {"TEXT", true, "''"}}}},
      {"corvane_message_secrets",
       {{"our_jid", pk(text, 1)},
        {"chat_jid", pk(text, 2)},
        {"sender_jid", pk(text, 3)},
        {"message_id", pk(text, 4)},
        {"key", byteaNN}}},
      {"corvane_privacy_tokens",
       {{"our_jid", pk(text, 1)},
        {"their_jid", pk(text, 2)},
        {"token", byteaNN},
        {"timestamp", bigintNN},
        {"sender_timestamp", {"BIGINT"}}}},
      {"corvane_nct_salt", {{"our_jid", pk(text, 1)}, {"salt", byteaNN}}},
      {"corvane_event_buffer",
       {{"our_jid", pk(textNN, 1)},
        {"ciphertext_hash", pk(byteaNN, 2)},
        {"plaintext", bytea},
        {"server_timestamp", bigintNN},
        {"insert_timestamp", bigintNN}}},
      {"corvane_retry_buffer",
       {{"our_jid", pk(textNN, 1)},
        {"chat_jid", pk(textNN, 2)},
        {"message_id", pk(textNN, 3)},
        {"format", textNN},
        {"plaintext", byteaNN},
        {"timestamp", bigintNN}}},
      {"corvane_lid_map", {{"lid", pk(text, 1)}, {"pn", textNN}}},
      {"corvane_version", {{"version", {"INTEGER"}}, {"compat", {"INTEGER"}}}},
  };
}

// Works in two passes: table names are collected first, then each table is described, so no query
// runs inside another's callback. It lists whatever tables exist, not just the expected ones,
// which lets the caller notice extras.
std::map<std::string, Table> readSchema(DB& db) {
  std::map<std::string, Table> out;
  std::vector<std::string> tables;
  EXPECT_TRUE(db.Query(bg(), "SELECT name FROM sqlite_master WHERE type='table'", {},
                       [&](const Row& r) -> base::Status {
                         tables.push_back(r.text(0));
                         return {};
                       }));
  for (const auto& t : tables) {
    EXPECT_TRUE(db.Query(bg(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                         {t}, [&](const Row& r) -> base::Status {
                           // A NULL dflt_value means no default and becomes the empty string. For
                           // example, muted_until BIGINT NOT NULL DEFAULT 0 gives {"BIGINT", true,
                           // "0", 0}.
                           out[t][r.text(0)] = Column{r.text(1), r.integer(2) != 0,
                                                      r.isNull(3) ? "" : r.text(3),
                                                      static_cast<int>(r.integer(4))};
                           return {};
                         }));
  }
  return out;
}

// (table, from columns, referenced table, on delete, on update) of every foreign key.
std::set<std::string> readForeignKeys(DB& db) {
  std::set<std::string> out;
  // Asks only about expected tables; the table count in expectCurrentSchema() covers unexpected
  // ones. A table without foreign keys adds nothing to the result.
  for (const auto& [table, cols] : expectedSchema()) {
    std::map<int, std::string> fk;
    EXPECT_TRUE(db.Query(bg(),
                         "SELECT id, \"from\", \"table\", \"to\", on_update, on_delete "
                         "FROM pragma_foreign_key_list(?)",
                         {table}, [&](const Row& r) -> base::Status {
                           // Columns 5 and 4 are read in that order to put the delete action
                           // before the update action. A simple key becomes
                           // "our_jid->corvane_device.jid CASCADE/CASCADE;".
                           auto& s = fk[static_cast<int>(r.integer(0))];
                           s += r.text(1) + "->" + r.text(2) + "." + r.text(3) + " " +
                                r.text(5) + "/" + r.text(4) + ";";
                           return {};
                         }));
    // The id is dropped here because it is only SQLite's numbering and says nothing about the
    // schema.
    for (const auto& [id, s] : fk) out.insert(table + ": " + s);
  }
  return out;
}

std::set<std::string> readIndexes(DB& db) {
  std::set<std::string> out;
  // The indexes SQLite creates by itself for primary keys have a NULL sql column, so this
  // condition leaves only those made by CREATE INDEX.
  EXPECT_TRUE(db.Query(bg(), "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL",
                       {}, [&](const Row& r) -> base::Status {
                         out.insert(r.text(0) + " on " + r.text(1));
                         return {};
                       }));
  return out;
}

// Tables missing from these lists must have no foreign key: corvane_device,
// corvane_privacy_tokens, corvane_lid_map and corvane_version. A key found on one of them would be
// an extra entry and fail the comparison.
std::set<std::string> expectedForeignKeys() {
  std::set<std::string> out;
  auto cascade = [](const std::string& col) {
    return col + "->corvane_device.jid CASCADE/CASCADE;";
  };
  for (const char* t : {"corvane_identity_keys", "corvane_sessions", "corvane_sender_keys",
                        "corvane_contacts", "corvane_chat_settings", "corvane_message_secrets",
                        "corvane_nct_salt", "corvane_event_buffer", "corvane_retry_buffer"}) {
    out.insert(std::string(t) + ": " + cascade("our_jid"));
  }
  for (const char* t : {"corvane_pre_keys", "corvane_app_state_sync_keys",
                        "corvane_app_state_version"}) {
    out.insert(std::string(t) + ": " + cascade("jid"));
  }
  // One entry holding both columns, matching how readForeignKeys() joins a composite key. Mutation
  // MACs hang on the app state version row, so deleting a device reaches them through that table.
  out.insert(
      "corvane_app_state_mutation_macs: jid->corvane_app_state_version.jid CASCADE/CASCADE;"
      "name->corvane_app_state_version.name CASCADE/CASCADE;");
  return out;
}

// On a read error it returns -1/-1, which matches no real version, so the caller's comparisons
// fail too instead of reading a missing value.
SchemaVersion versionOf(DB& db) {
  auto v = readSchemaVersion(bg(), db);
  EXPECT_TRUE(v);
  return v ? *v : SchemaVersion{-1, -1};
}

// A fatal assertion here leaves only this helper, not the calling test. It also stops before
// got[table] could insert an empty entry for a missing table and distort the size compared below.
void expectCurrentSchema(DB& db) {
  auto want = expectedSchema();
  auto got = readSchema(db);
  for (const auto& [table, cols] : want) {
    ASSERT_TRUE(got.contains(table)) << table;
    EXPECT_EQ(got[table], cols) << table;
  }
  // Once every wanted table has been found, equal sizes mean there are no others, so a helper
  // table left behind by an upgrade step would show up here.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(readForeignKeys(db), expectedForeignKeys());
  EXPECT_EQ(readIndexes(db),
            (std::set<std::string>{
                "idx_corvane_privacy_tokens_our_jid_timestamp on corvane_privacy_tokens",
                "corvane_retry_buffer_timestamp_idx on corvane_retry_buffer"}));
}

// Opens the file without upgrading it, unlike Container::New, so a test can lay down an old or
// conflicting schema first.
std::shared_ptr<DB> open(const testing::DeviceDir& dir) {
  auto db = DB::Open(dir.dbAddress());
  EXPECT_TRUE(db) << db.error().text();
  return *db;
}

TEST(Schema, NewFileGetsEveryTableIndexAndVersionRow) {
  testing::DeviceDir dir;
  auto db = open(dir);
  ASSERT_TRUE(upgradeDatabase(bg(), *db, *noopLogger()));
  expectCurrentSchema(*db);
  SchemaVersion v = versionOf(*db);
  EXPECT_EQ(v.version, 16);
  EXPECT_EQ(v.compat, 8);
  // The version must be replaced, not appended: a second row would leave it open which one
  // describes the file.
  std::int64_t rows = 0;
  ASSERT_TRUE(db->Query(bg(), "SELECT COUNT(*) FROM corvane_version", {},
                        [&](const Row& r) -> base::Status {
                          rows = r.integer(0);
                          return {};
                        }));
  EXPECT_EQ(rows, 1);
}

// Pins the chain of steps. The step from 0 goes straight to 16, so a new file skips the others,
// while an older file climbs one level at a time from 2. There is no step from 1.
TEST(Schema, EmbeddedStepsMatchTheirFileNames) {
  auto steps = upgradeSteps();
  ASSERT_TRUE(steps) << steps.error().text();
  std::map<int, std::pair<int, int>> byFrom;
  for (const auto& s : *steps) byFrom[s.from] = {s.to, s.compat};
  // Each entry reads from, {to, compat}. {6, {7, 6}} leads from 6 to 7 and leaves a file that
  // level 6 code may still use. From level 8 on compat stays at 8, so both routes end at 16/8.
  std::map<int, std::pair<int, int>> want = {
      {0, {16, 8}}, {2, {3, 3}},   {3, {4, 4}},   {4, {5, 5}},   {5, {6, 6}},
      {6, {7, 6}},  {7, {8, 8}},   {8, {9, 8}},   {9, {10, 8}},  {10, {11, 8}},
      {11, {12, 8}}, {12, {13, 8}}, {13, {14, 8}}, {14, {15, 8}}, {15, {16, 8}}};
  EXPECT_EQ(byFrom, want);
}

TEST(Schema, HeaderLinesParse) {
  struct Case {
    const char* header;
    bool ok;
    int from, to, compat;
  };
  // In the short form the start is one below the target and compat defaults to the target: "-- v3"
  // gives 2, 3, 3. The full form names both ends. A missing colon, a non-numeric version, a
  // missing comment mark or a target below the start is rejected.
  const Case cases[] = {
      {"-- v0 -> v16 (compatible with v8+): Latest schema\n", true, 0, 16, 8},
      {"-- v3: Add table\n", true, 2, 3, 3},
      {"-- v7 (compatible with v6+): Add lid\n", true, 6, 7, 6},
      {"-- v7 Add lid\n", false, 0, 0, 0},
      {"-- vx: nothing\n", false, 0, 0, 0},
      {"v3: no comment\n", false, 0, 0, 0},
      {"-- v5 -> v3: backwards\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto step = parseUpgradeFile({"test.sql", c.header});
    ASSERT_EQ(step.has_value(), c.ok) << c.header;
    // A rejected header has no step to look into, and the zeros in its case are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(step->from, c.from) << c.header;
    EXPECT_EQ(step->to, c.to) << c.header;
    EXPECT_EQ(step->compat, c.compat) << c.header;
  }
}

// The schema as it stood at version 2, the oldest level the upgrade steps start from.
constexpr std::string_view kVersion2Schema = R"sql(
CREATE TABLE corvane_version (version INTEGER, compat INTEGER);
INSERT INTO corvane_version VALUES (2, 2);
CREATE TABLE corvane_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE corvane_identity_keys (
	our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_pre_keys (
	jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_sessions (
	our_jid TEXT, their_id TEXT, session bytea,
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_sender_keys (
	our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_app_state_sync_keys (
	jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_app_state_version (
	jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_app_state_mutation_macs (
	jid TEXT, name TEXT, version BIGINT,
	index_mac bytea CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES corvane_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_contacts (
	our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvane_chat_settings (
	our_jid TEXT, chat_jid TEXT,
	muted_until BIGINT NOT NULL DEFAULT 0,
	pinned BOOLEAN NOT NULL DEFAULT false,
	archived BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES corvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO corvane_device (jid, registration_id, noise_key, identity_key, signed_pre_key,
	signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig,
	adv_account_sig_key, adv_device_sig, push_name)
VALUES ('111.0:1@s.whatsapp.net', 42, zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64),
	zeroblob(32), x'00', zeroblob(64), zeroblob(32), zeroblob(64), 'Shop');
INSERT INTO corvane_sessions VALUES ('111.0:1@s.whatsapp.net', '222:0', x'0102');
)sql";

// The parameter is the schema level at which the file is left before the final upgrade. The
// fixture itself holds no state.
class UpgradeFromLevel : public ::testing::TestWithParam<int> {};

// Splits the upgrade in two. With level 9, the first part runs the steps from 2 up to 9 and the
// container runs those from 9 to 16. Level 2 leaves all steps to the container, and level 16
// leaves it none.
TEST_P(UpgradeFromLevel, ReachesTheCurrentSchemaKeepingData) {
  const int level = GetParam();
  testing::DeviceDir dir;
  {
    auto db = open(dir);
    ASSERT_TRUE(db->ExecScript(bg(), kVersion2Schema));
    // The last argument caps the upgrade: steps stop once the file is at that level, as the
    // version check below confirms.
    ASSERT_TRUE(upgradeDatabase(bg(), *db, *noopLogger(), level));
    EXPECT_EQ(versionOf(*db).version, level);
    // Closed before the container opens the same file, so the second part works from what was
    // stored on disk.
    db->Close();
  }
  auto container = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
  ASSERT_TRUE(container) << container.error().text();
  DB& db = (*container)->db();
  // An upgraded file must look exactly like a new one. A schema change therefore has to go into
  // both a new step and the v0 script, as well as into expectedSchema().
  expectCurrentSchema(db);
  SchemaVersion v = versionOf(db);
  EXPECT_EQ(v.version, 16);
  EXPECT_EQ(v.compat, 8);

  // The old agent form left the address, and the session row followed its device.
  std::vector<std::string> sessions;
  // The stored device '111.0:1' must become '111:1' in the session row as well, while their_id
  // '222:0' is the other party's address and stays as it was.
  ASSERT_TRUE(db.Query(bg(), "SELECT our_jid || ' ' || their_id FROM corvane_sessions", {},
                       [&](const Row& r) -> base::Status {
                         sessions.push_back(r.text(0));
                         return {};
                       }));
  EXPECT_EQ(sessions, std::vector<std::string>{"111:1@s.whatsapp.net 222:0"});
  // Loading through the container shows that a row written before later columns existed is still
  // readable. Version 2 had no lid column, so the LID has to come back zero.
  auto devices = (*container)->GetAllDevices(bg());
  ASSERT_TRUE(devices.has_value()) << devices.error().text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]->ID->String(), "111:1@s.whatsapp.net");
  EXPECT_EQ((*devices)[0]->PushName, "Shop");
  EXPECT_TRUE((*devices)[0]->LID.IsZero());
}

// Range excludes its upper end, hence the + 1: levels 2 to 16 are all run, including the one where
// nothing is left to upgrade.
INSTANTIATE_TEST_SUITE_P(EveryEarlierLevel, UpgradeFromLevel,
                         ::testing::Range(2, kCurrentSchemaVersion + 1));

TEST(Upgrade, FailedStepStopsAtTheLastCompletedVersion) {
  testing::DeviceDir dir;
  {
    auto db = open(dir);
    ASSERT_TRUE(db->ExecScript(bg(), kVersion2Schema));
    // A table in the way of step 3 makes it fail.
    ASSERT_TRUE(db->ExecScript(bg(), "CREATE TABLE corvane_message_secrets (x INTEGER)"));
    // The name collision hits the very first step, so no later step may run and the error must
    // name v2->v3.
    auto st = upgradeDatabase(bg(), *db, *noopLogger());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("failed to run upgrade v2->v3: ")) << st.error().text();
    // The version row must not move ahead of the tables. Staying at 2 means the next opening tries
    // the same step again instead of skipping it.
    EXPECT_EQ(versionOf(*db).version, 2);
  }
  // Opening again meets the same obstacle and fails the same way; the container puts its own
  // prefix before the step's error.
  auto container = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
  ASSERT_FALSE(container);
  EXPECT_TRUE(container.error().text().starts_with("failed to upgrade database: failed to run upgrade v2->v3"))
      << container.error().text();
}

TEST(Upgrade, NewerFileIsUsedWhenCompatibleAndRefusedOtherwise) {
  struct Case {
    int version, compat;
    bool opens;
  };
  // What decides is compat against this code's level, 16, not the file's version. 17/8 opens
  // because 8 is not above 16, 20/17 is refused because 17 is, and 16/16 shows that equality is
  // enough.
  for (Case c : {Case{17, 8, true}, Case{20, 17, false}, Case{16, 16, true}}) {
    testing::DeviceDir dir;
    {
      auto c0 = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
      ASSERT_TRUE(c0);
      // Only the numbers change while the tables stay at level 16, so the outcome depends on the
      // version row alone.
      ASSERT_TRUE((*c0)->db().Exec(bg(), "UPDATE corvane_version SET version=?, compat=?",
                                   {c.version, c.compat}));
      (*c0)->Close();
    }
    auto again = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
    ASSERT_EQ(again.has_value(), c.opens) << c.version << "/" << c.compat;
    if (c.opens) {
      // Opening a newer file must leave its version row as found; writing 16 back would misstate
      // the schema to the newer program.
      SchemaVersion v = versionOf((*again)->db());
      EXPECT_EQ(v.version, c.version);
      EXPECT_EQ(v.compat, c.compat);
    } else {
      EXPECT_NE(again.error().text().find("v20 (compatible with v17+)"), std::string::npos)
          << again.error().text();
    }
  }
}

TEST(Upgrade, VersionTableWithoutCompatColumnGetsOne) {
  testing::DeviceDir dir;
  auto db = open(dir);
  // A version row of 0 without a compat column: the column has to be added before both numbers can
  // be stored, and 0 then takes the same v0->v16 step as an empty file.
  ASSERT_TRUE(db->ExecScript(bg(), "CREATE TABLE corvane_version (version INTEGER);"
                                   "INSERT INTO corvane_version VALUES (0);"));
  ASSERT_TRUE(upgradeDatabase(bg(), *db, *noopLogger()));
  SchemaVersion v = versionOf(*db);
  EXPECT_EQ(v.version, 16);
  EXPECT_EQ(v.compat, 8);
}

// Three separate failures use one path in turn, so the file is removed between them to keep one
// case from influencing the next.
TEST(Open, ForeignKeysOffCorruptFileAndForeignTablesAreErrors) {
  testing::DeviceDir dir;
  auto path = dir.path() / "whatsapp.db";
  // A bare address without the options of dbAddress(). SQLite leaves foreign key enforcement off
  // unless a connection turns it on, and the ON DELETE and ON UPDATE cascades would then do
  // nothing.
  auto noFK = Container::New(bg(), "sqlite", "file:" + path.string(), nullptr);
  ASSERT_FALSE(noFK);
  EXPECT_EQ(noFK.error().text(), "failed to upgrade database: foreign keys are not enabled");
  // The error must stay recognisable by identity even after the container has added its prefix to
  // the text.
  EXPECT_TRUE(noFK.error().Is(kErrForeignKeysNotEnabled));

  std::filesystem::remove(path);
  {
    // The inner scope closes the stream, so the bytes are written out before SQLite opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    // A non-empty file has to begin with SQLite's own header; 8192 times 'x' does not, so it is
    // reported as no database instead of being treated as new.
    out << std::string(8192, 'x');
  }
  auto corrupt = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().text().find("not a database"), std::string::npos)
      << corrupt.error().text();
  std::filesystem::remove(path);

  // Another program's database that happens to use one of our names: the upgrade fails as a
  // whole and the file keeps what it had.
  {
    auto db = open(dir);
    ASSERT_TRUE(db->ExecScript(bg(), "CREATE TABLE corvane_sessions (a TEXT);"
                                     "INSERT INTO corvane_sessions VALUES ('theirs');"));
    db->Close();
  }
  // With no version table the file counts as version 0, so the whole v0->v16 script runs and
  // collides with the existing corvane_sessions.
  auto foreign = Container::New(bg(), "sqlite", dir.dbAddress(), nullptr);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().text().starts_with("failed to upgrade database: failed to run upgrade v0->v16"))
      << foreign.error().text();
  // Opened without upgrading, so the list below shows what the failed attempt left behind.
  auto db = open(dir);
  std::vector<std::string> tables;
  ASSERT_TRUE(db->Query(bg(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                        {}, [&](const Row& r) -> base::Status {
                          tables.push_back(r.text(0));
                          return {};
                        }));
  // Tables the script created before the collision must be gone again. corvane_version remains, so
  // it is set up outside the step that is rolled back.
  EXPECT_EQ(tables, (std::vector<std::string>{"corvane_sessions", "corvane_version"}));
}

}  // namespace
}  // namespace corvane::sqlstore
