// A small layer over SQLite: a pool of connections to one database file, statements with bound
// parameters only (no SQL text is ever built from values), and transactions that travel in the
// StoreContext so that every store operation made inside one joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/keys/store_context.h"
#include "corvane/types/jid.h"

namespace corvane::sqlstore {

// A byte parameter (bound as a blob, never as text).
struct Blob {
  std::span<const std::uint8_t> data;
};

// One bound parameter. Text and blobs are referenced, not copied: they must outlive the call.
class Arg {
 public:
  Arg(std::nullptr_t) {}  // NULL
  Arg(std::int64_t v) : v_(v) {}
  Arg(std::uint32_t v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(int v) : v_(static_cast<std::int64_t>(v)) {}
  Arg(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Arg(std::string_view v) : v_(v) {}
  Arg(const std::string& v) : v_(std::string_view(v)) {}
  Arg(const char* v) : v_(std::string_view(v)) {}
  Arg(Blob v) : v_(v) {}

  using Value = std::variant<std::monostate, std::int64_t, std::string_view, Blob>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::vector<Arg>;

// One result row, valid only inside the callback it is handed to.
class Row {
 public:
  explicit Row(void* stmt) : stmt_(stmt) {}
  int columns() const;
  bool isNull(int i) const;
  std::int64_t integer(int i) const;
  std::string text(int i) const;
  base::Bytes blob(int i) const;
  SQLValue value(int i) const;

 private:
  void* stmt_;
};

using RowFn = std::function<base::Status(const Row&)>;

class Conn;

// An open transaction; StoreContext carries it.
class Tx {
 public:
  ~Tx();
  Conn& conn() { return *conn_; }

 private:
  friend class DB;
  Tx(class DB* db, std::unique_ptr<Conn> conn);
  class DB* db_;
  std::unique_ptr<Conn> conn_;
  bool finished_ = false;
  base::Mutex hooksMu_;
  std::vector<std::function<void()>> afterCommit_ GUARDED_BY(hooksMu_);
};

// No connection of the pool came free within the wait (kConnectionWait).
extern const base::Error kErrNoConnection;  // "timed out waiting for a database connection"

// How long a call waits for a free connection when all of the pool's are taken: as long as the
// database's busy timeout lets a writer wait for another.
inline constexpr std::chrono::milliseconds kConnectionWait{10000};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens the database at `address`: a file path or a "file:" URI. The URI's "_pragma"
  // parameters, written name(value), are taken out and applied to every connection with PRAGMA
  // statements (for example _pragma=foreign_keys(1)&_pragma=busy_timeout(10000)
  // &_pragma=journal_mode(WAL)); names and values other than plain words are refused.
  static base::Result<std::shared_ptr<DB>> Open(std::string_view address);
  ~DB();

  // Every call below runs on the transaction `ctx` carries; without one, a call made on a thread
  // that is running a transaction of this database (inside Transaction's fn) joins that
  // transaction, as it could neither get a connection of its own when the pool is used up nor
  // write past the transaction's own write lock; any other call takes a connection of the pool,
  // waiting at most kConnectionWait (kErrNoConnection) or until `ctx` ends.

  // Runs one statement and returns the number of rows it changed.
  base::Result<std::int64_t> Exec(const StoreContext& ctx, std::string_view sql,
                                  const Args& args = {});
  // Runs one statement and hands every row to fn; fn's error stops the query and is returned.
  base::Status Query(const StoreContext& ctx, std::string_view sql, const Args& args,
                     const RowFn& fn);
  // Runs fn inside a transaction: the context's open one, or a new one that is committed when
  // fn succeeds and rolled back when it fails.
  base::Status Transaction(const StoreContext& ctx,
                           const std::function<base::Status(const StoreContext&)>& fn);
  // Runs fn once what was written with `ctx` is committed: at once when `ctx` carries no
  // transaction (its statements committed as they ran), else right after the outermost
  // transaction commits, and never when it rolls back. In-memory state that mirrors the
  // database (the stores' caches) changes only here, so it never shows a change the database
  // dropped. Hooks run in the order they were added, on the committing thread, with no database
  // connection or lock held; they must not call the database.
  void AfterCommit(const StoreContext& ctx, std::function<void()> fn);
  // Runs a script of statements without parameters (schema upgrades only).
  base::Status ExecScript(const StoreContext& ctx, std::string_view sql);

  void Close();

  // Shortens the wait for a connection, so that tests of it run in moments.
  void SetConnectionWaitForTesting(std::chrono::milliseconds wait);

 private:
  friend class Tx;
  DB() = default;
  base::Result<std::unique_ptr<Conn>> acquire(const StoreContext& ctx);
  // The transaction a call with `ctx` runs on: the context's, else the one this thread is
  // running on this database; null for none.
  std::shared_ptr<Tx> txOf(const StoreContext& ctx) const;
  void release(std::unique_ptr<Conn> conn);
  base::Result<std::unique_ptr<Conn>> openConn();

  struct State;
  std::unique_ptr<State> s_;
};

// A "?, ?, ?" list of n placeholders for IN (...) and multi-row VALUES lists.
std::string placeholders(std::size_t n);

}  // namespace corvane::sqlstore
