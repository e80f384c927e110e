// The few SQLite calls the program's own files share: errors that tell damage apart, scripts,
// prepared statements and transactions. Not thread-safe: each file's owner serializes its calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velkor::sqlite {

// Durable at every commit, as the device store: WAL with full syncs, so that a commit that
// returned survives a power cut and a crash leaves the file whole.
inline constexpr std::string_view kDurable =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;";

// Whether SQLite's result code says the file is not a database or is damaged.
bool isDamage(int rc);

// SQLite's words for `rc` after `what`; wrapped in `damaged` when rc is damage.
base::Error errorOf(sqlite3* db, int rc, std::string_view what, const base::Error& damaged);

// Opens (creating) the file at `path` read-write, with a 10 s busy timeout and kDurable set.
// On failure *db is closed and null.
base::Status open(const std::string& path, sqlite3** db, const base::Error& damaged);

// Runs one or more statements without results.
base::Status exec(sqlite3* db, std::string_view sql, std::string_view what,
                  const base::Error& damaged);

// Every page read once (PRAGMA quick_check): damage shows when the file is opened rather than as
// a failed write later. `damaged` when the check finds any.
base::Status check(sqlite3* db, std::string_view what, const base::Error& damaged);

// PRAGMA user_version.
base::Result<std::int64_t> layout(sqlite3* db, const base::Error& damaged);

using Value = std::variant<std::int64_t, std::string_view>;

// One prepared statement; finalized when it goes. A statement is stepped with its arguments
// bound in order, and reset (arguments and all) to run again.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql, const base::Error& damaged);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True while rows come, false at the end. `args` are bound at the first step after a reset.
  base::Result<bool> step(std::initializer_list<Value> args = {});
  // Steps once, then resets, for statements without results.
  base::Status run(std::initializer_list<Value> args);
  void reset();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::string_view textView(int column) const;  // valid until the next step

 private:
  sqlite3* db_;
  const base::Error& damaged_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  bool bound_ = false;
};

// Runs fn inside one transaction, committed when fn succeeds and rolled back when it fails.
template <typename Fn>
base::Status inTransaction(sqlite3* db, const base::Error& damaged, Fn&& fn) {
  if (auto st = exec(db, "BEGIN IMMEDIATE", "starting a transaction", damaged); !st) return st;
  base::Status st = fn();
  if (st) st = exec(db, "COMMIT", "committing", damaged);
  if (!st) (void)exec(db, "ROLLBACK", "rolling back", damaged);
  return st;
}

}  // namespace velkor::sqlite
