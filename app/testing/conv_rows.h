// The rows of a conversations.db as they are on disk, read and planted behind the core's back,
// to see what a save wrote. Tests only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <sqlite3.h>

namespace velkor::testing {

// Every row's record text by conversation ID; empty when the file cannot be read.
inline std::map<std::string, std::string> convRows(const std::filesystem::path& db) {
  std::map<std::string, std::string> rows;
  sqlite3* h = nullptr;
  // Read-write, without creating: a read-only connection cannot open a WAL file whose owner
  // has closed it (the shared-memory file is gone).
  if (sqlite3_open_v2(db.string().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT id, record FROM convs", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(h);
  return rows;
}

// Runs `sql` on the file (creating it when missing); false when SQLite refuses it.
inline bool convSQL(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  bool ok = sqlite3_open_v2(db.string().c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK &&
            sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(h);
  return ok;
}

}  // namespace velkor::testing
