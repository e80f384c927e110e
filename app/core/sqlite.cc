#include "app/core/sqlite.h"

#include <sqlite3.h>

namespace velkor::sqlite {

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

base::Error errorOf(sqlite3* db, int rc, std::string_view what, const base::Error& damaged) {
  base::Error err = base::Errorf("{}: {} (SQLite code {})", what,
                                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
  return isDamage(rc) ? base::Wrapf(damaged, "{}", err) : err;
}

base::Status open(const std::string& path, sqlite3** db, const base::Error& damaged) {
  *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  base::Status st;
  if (rc != SQLITE_OK) {
    st = base::Fail(errorOf(*db, rc, "opening " + path, damaged));
  } else {
    sqlite3_busy_timeout(*db, 10000);
    st = exec(*db, kDurable, "setting up " + path, damaged);
  }
  if (!st) {
    sqlite3_close_v2(*db);
    *db = nullptr;
  }
  return st;
}

base::Status exec(sqlite3* db, std::string_view sql, std::string_view what,
                  const base::Error& damaged) {
  const std::string text(sql);
  if (int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK)
    return base::Fail(errorOf(db, rc, what, damaged));
  return {};
}

base::Status check(sqlite3* db, std::string_view what, const base::Error& damaged) {
  Statement quick(db, "PRAGMA quick_check", damaged);
  auto row = quick.step();
  if (!row) return base::Fail(row.error());
  if (*row && quick.textView(0) != "ok")
    return base::Fail(base::Wrapf(damaged, "{}: {}", what, quick.text(0)));
  return {};
}

base::Result<std::int64_t> layout(sqlite3* db, const base::Error& damaged) {
  Statement version(db, "PRAGMA user_version", damaged);
  auto row = version.step();
  if (!row) return base::Fail(row.error());
  return *row ? version.integer(0) : 0;
}

Statement::Statement(sqlite3* db, std::string_view sql, const base::Error& damaged)
    : db_(db), damaged_(damaged) {
  rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

base::Result<bool> Statement::step(std::initializer_list<Value> args) {
  if (rc_ != SQLITE_OK) return base::Fail(errorOf(db_, rc_, "preparing a statement", damaged_));
  if (!bound_) {
    int i = 1;
    for (const Value& v : args) {
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        sqlite3_bind_int64(stmt_, i, *n);
      } else {
        const std::string_view s = std::get<std::string_view>(v);
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      ++i;
    }
    bound_ = true;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(errorOf(db_, rc, "running a statement", damaged_));
}

base::Status Statement::run(std::initializer_list<Value> args) {
  auto r = step(args);
  reset();
  if (!r) return base::Fail(r.error());
  return {};
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bound_ = false;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const { return std::string(textView(column)); }

std::string_view Statement::textView(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

}  // namespace velkor::sqlite
