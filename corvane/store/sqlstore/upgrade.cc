/*
 * Turns the header lines of the embedded SQL files into upgrade steps and runs them against a
 * database. upgradeDatabase parses and checks every step before it touches the database, so a bad
 * header or two steps with the same start stop it early. It then reads the recorded version and
 * moves forward by looking for the step whose source equals the current version. Each step's
 * script and its new version row share one transaction, which ties the recorded version to the
 * schema.
 */
#include "corvane/store/sqlstore/upgrade.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "corvane/store/sqlstore/db.h"

namespace corvane::sqlstore {

namespace {

// Reads "v<digits>" at the front of `s`, advancing it.
std::optional<int> takeVersion(std::string_view& s) {
  if (!s.starts_with("v")) return std::nullopt;
  s.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars accepts a minus sign, so "v-3" parses and is turned away by the sign check; a
  // number too large for int sets ec. On failure `s` may already have lost its "v", so callers
  // must give up rather than try another form.
  if (ec != std::errc() || end == s.data() || value < 0) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return value;
}

}  // namespace

base::Result<UpgradeStep> parseUpgradeFile(const UpgradeFile& file) {
  auto bad = [&] { return base::Failf("upgrade file {} has a malformed header line", file.name); };
  std::string_view line = file.sql.substr(0, file.sql.find('\n'));
  if (!line.starts_with("-- ")) return bad();
  line.remove_prefix(3);
  UpgradeStep step;
  auto first = takeVersion(line);
  if (!first) return bad();
  if (line.starts_with(" -> ")) {
    line.remove_prefix(4);
    auto to = takeVersion(line);
    if (!to) return bad();
    step.from = *first;
    step.to = *to;
  } else {
    step.to = *first;
    // "-- v5: x" becomes 4 to 5. A lone v0 would start at -1, which the range check below rejects.
    step.from = *first - 1;
  }
  step.compat = step.to;
  // For "-- v2 -> v6 (compatible with v4+): x", from is 2, to is 6 and compat drops from its
  // default of 6 to 4.
  if (line.starts_with(" (compatible with ")) {
    line.remove_prefix(18);
    auto compat = takeVersion(line);
    if (!compat || !line.starts_with("+)")) return bad();
    line.remove_prefix(2);
    step.compat = *compat;
  }
  if (!line.starts_with(": ")) return bad();
  step.description = std::string(line.substr(2));
  // Each step must move forward, or the loop in upgradeDatabase might never end.
  if (step.from < 0 || step.to <= step.from) return bad();
  step.name = file.name;
  step.sql = file.sql;
  return step;
}

base::Result<std::vector<UpgradeStep>> upgradeSteps() {
  std::vector<UpgradeStep> steps;
  for (const auto& file : embeddedUpgradeFiles()) {
    auto step = parseUpgradeFile(file);
    if (!step) return base::Fail(step.error());
    // Steps are looked up by their source version, so a second step with the same source would
    // make the choice ambiguous.
    for (const auto& other : steps) {
      if (other.from == step->from) {
        return base::Failf("upgrade files {} and {} both start at v{}", other.name, step->name,
                           step->from);
      }
    }
    steps.push_back(std::move(*step));
  }
  std::sort(steps.begin(), steps.end(),
            [](const UpgradeStep& a, const UpgradeStep& b) { return a.from < b.from; });
  return steps;
}

base::Result<SchemaVersion> readSchemaVersion(const StoreContext& ctx, DB& db) {
  bool hasTable = false;
  bool hasCompat = false;
  auto st = db.Query(ctx, "SELECT name FROM pragma_table_info(?)", {kVersionTable},
                     [&](const Row& row) -> base::Status {
                       hasTable = true;
                       if (row.text(0) == "compat") hasCompat = true;
                       return {};
                     });
  if (!st) return base::Fail(st.error());
  if (!hasTable) {
    auto res = db.Exec(ctx, "CREATE TABLE corvane_version (version INTEGER, compat INTEGER)");
    if (!res) return base::Fail(res.error());
    return SchemaVersion{};
  }
  if (!hasCompat) {
    auto res = db.Exec(ctx, "ALTER TABLE corvane_version ADD COLUMN compat INTEGER");
    if (!res) return base::Fail(res.error());
  }
  // An empty table leaves both fields at 0, the same result as a newly created one.
  SchemaVersion v;
  st = db.Query(ctx, "SELECT version, compat FROM corvane_version LIMIT 1", {},
                [&](const Row& row) -> base::Status {
                  if (row.isNull(0)) return base::Failf("version table holds no version");
                  v.version = static_cast<int>(row.integer(0));
                  // A file written before the compat column existed is readable by its own
                  // version only.
                  v.compat = row.isNull(1) ? v.version : static_cast<int>(row.integer(1));
                  return {};
                });
  if (!st) return base::Fail(st.error());
  return v;
}

base::Status upgradeDatabase(const StoreContext& ctx, DB& db, Logger& log, int target) {
  auto steps = upgradeSteps();
  if (!steps) return base::Fail(steps.error());
  auto version = readSchemaVersion(ctx, db);
  if (!version) return base::Fail(version.error());
  // Compat decides, not version: a file at v18 with compat 12 passes and the loop below does
  // nothing, while compat 17 is refused.
  if (version->compat > kCurrentSchemaVersion) {
    return base::Failf(
        "unsupported database schema: the file is at v{} (compatible with v{}+), this program "
        "knows up to v{}",
        version->version, version->compat, kCurrentSchemaVersion);
  }
  int current = version->version;
  while (current < target) {
    auto step = std::find_if(steps->begin(), steps->end(),
                             [&](const UpgradeStep& s) { return s.from == current; });
    if (step == steps->end()) {
      ++current;  // no step starts here
      continue;
    }
    // A step that would overshoot ends the run successfully: with target 5 and a step from 4 to 7,
    // the file stays at 4.
    if (step->to > target) break;
    log.Infof("Upgrading database from v{} to v{}: {}", step->from, step->to, step->description);
    auto st = db.Transaction(ctx, [&](const StoreContext& tx) -> base::Status {
      if (auto s = db.ExecScript(tx, step->sql); !s) return s;
      // Deleting first keeps the table at one row, which readSchemaVersion relies on when it reads
      // with LIMIT 1.
      if (auto r = db.Exec(tx, "DELETE FROM corvane_version"); !r) return base::Fail(r.error());
      if (auto r = db.Exec(tx, "INSERT INTO corvane_version (version, compat) VALUES (?, ?)",
                           {step->to, step->compat});
          !r) {
        return base::Fail(r.error());
      }
      return {};
    });
    if (!st) {
      return base::Fail(base::Wrapf(st.error(), "failed to run upgrade v{}->v{}: {}", step->from,
                                    step->to, st.error()));
    }
    current = step->to;
  }
  return {};
}

}  // namespace corvane::sqlstore
