#include "corvane/store/sqlstore/db.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <unordered_map>

#include <sqlite3.h>

#include "base/mutex.h"

namespace corvane::sqlstore {

// A sentinel that acquire wraps together with the wait time and connection count, so callers can
// recognise the timeout without parsing its text.
const base::Error kErrNoConnection =
    base::Error::Sentinel("timed out waiting for a database connection");

namespace {

constexpr int kMaxConnections = 4;
// A limit for each connection. Nothing is evicted: once the cache is full, further statements are
// compiled for each use and finalized in done().
constexpr std::size_t kMaxCachedStatements = 128;

// A failed open may leave no handle to ask, so the message then comes from the result code alone.
// Call it before the connection is used again or closed, because SQLite keeps only the latest
// error.
base::Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Errorf("{} (SQLite code {})", msg ? msg : sqlite3_errstr(rc), rc);
}

// Percent-decoding of one URI query component.
std::string uriDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is copied as it stands. "%28" gives hi = 2 and lo = 8,
    // so 2 * 16 + 8 = 40, which is "(".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool isWord(std::string_view s, bool allowDigitsAndDash) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (allowDigitsAndDash && ((c >= '0' && c <= '9') || c == '-'));
    if (!ok) return false;
  }
  return true;
}

struct OpenPlan {
  std::string uri;                   // what SQLite opens
  std::vector<std::string> pragmas;  // "PRAGMA name = value" statements
  bool memory = false;               // each connection would be its own database
};

base::Result<OpenPlan> parseAddress(std::string_view address) {
  OpenPlan plan;
  std::size_t q = address.find('?');
  // Without a '?', q is npos and substr takes the whole address.
  std::string_view path = address.substr(0, q);
  std::vector<std::string> kept;
  if (q != std::string_view::npos) {
    std::string_view query = address.substr(q + 1);
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (param.empty()) continue;
      if (param.starts_with("_pragma=")) {
        std::string p = uriDecode(param.substr(8));
        std::size_t open = p.find('(');
        if (open == std::string::npos || p.back() != ')') {
          return base::Failf("malformed _pragma parameter {:?}", p);
        }
        std::string name = p.substr(0, open);
        // Drops both brackets: for "foreign_keys(1)" open is 12 and the size is 15, so one
        // character is taken from position 13.
        std::string value = p.substr(open + 1, p.size() - open - 2);
        // PRAGMA takes no bound parameters, so only plain words may reach its text.
        if (!isWord(name, false) || !isWord(value, true)) {
          return base::Failf("refusing _pragma parameter {:?}", p);
        }
        plan.pragmas.push_back(fmt::format("PRAGMA {} = {}", name, value));
        continue;
      }
      if (param == "mode=memory") plan.memory = true;
      kept.emplace_back(param);
    }
  }
  std::string_view bare = path.starts_with("file:") ? path.substr(5) : path;
  // An empty name or ":memory:", with or without "file:", gives every connection a private
  // database. Open then limits the pool to one connection, so that all callers see the same data.
  if (bare.empty() || bare == ":memory:") plan.memory = true;
  if (path.starts_with("file:")) {
    plan.uri = std::string(path);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      plan.uri += (i == 0 ? "?" : "&");
      plan.uri += kept[i];
    }
  } else {
    // SQLite parses a query only in names that start with "file:"; in a plain path it would become
    // part of the file name.
    if (!kept.empty()) return base::Failf("query parameters need a file: URI");
    plan.uri = std::string(path);
  }
  return plan;
}

}  // namespace

// One SQLite connection with its prepared statements.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    // Statements are finalized before the close, since sqlite3_close_v2 keeps a connection alive
    // for as long as it has unfinalized ones.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  sqlite3* db() { return db_; }

  // A prepared statement, reset and unbound; finalize it with done().
  base::Result<sqlite3_stmt*> prepare(std::string_view sql) {
    // A cached statement needs no reset here, because done() has already reset it and cleared its
    // bindings after its last use.
    if (auto it = cache_.find(std::string(sql)); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(sqliteError(db_, rc));
    if (stmt == nullptr) return base::Failf("empty SQL statement");
    if (cache_.size() < kMaxCachedStatements) cache_.emplace(std::string(sql), stmt);
    return stmt;
  }
  void done(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A statement found in the cache stays compiled for the next call. One that did not fit
    // belongs to nobody else, so it is finalized here.
    for (auto& [sql, cached] : cache_) {
      if (cached == stmt) return;
    }
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The pool. open counts idle and lent connections as well as those being opened, so it can be
// compared with maxOpen before a new one is started.
struct DB::State {
  OpenPlan plan;
  base::Mutex mu;
  // Waited on with a base::MutexLock, hence the _any form.
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);
  int open GUARDED_BY(mu) = 0;
  int maxOpen = kMaxConnections;
  bool closed GUARDED_BY(mu) = false;
  std::chrono::milliseconds connectionWait GUARDED_BY(mu) = kConnectionWait;
};

// ---- Row ----

int Row::columns() const { return sqlite3_column_count(static_cast<sqlite3_stmt*>(stmt_)); }
bool Row::isNull(int i) const {
  return sqlite3_column_type(static_cast<sqlite3_stmt*>(stmt_), i) == SQLITE_NULL;
}
std::int64_t Row::integer(int i) const {
  return sqlite3_column_int64(static_cast<sqlite3_stmt*>(stmt_), i);
}
std::string Row::text(int i) const {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  const unsigned char* p = sqlite3_column_text(stmt, i);
  // The length is asked for after the text, because sqlite3_column_text may convert the value and
  // the byte count must be that of the converted form. NULL reads as an empty string; use isNull
  // to tell them apart.
  int n = sqlite3_column_bytes(stmt, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
}
base::Bytes Row::blob(int i) const {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  const void* p = sqlite3_column_blob(stmt, i);
  int n = sqlite3_column_bytes(stmt, i);
  // NULL and a zero-length blob both come back empty.
  if (p == nullptr || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return base::Bytes(b, b + n);
}
SQLValue Row::value(int i) const {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  // The type is read before any accessor, since a conversion by an accessor would make SQLite's
  // answer about the type unreliable.
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return integer(i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: return text(i);
    case SQLITE_BLOB: return blob(i);
    default: return std::monostate{};
  }
}

// ---- DB ----

base::Result<std::shared_ptr<DB>> DB::Open(std::string_view address) {
  auto plan = parseAddress(address);
  if (!plan) return base::Fail(plan.error());
  std::shared_ptr<DB> db(new DB());
  db->s_ = std::make_unique<State>();
  db->s_->plan = std::move(*plan);
  if (db->s_->plan.memory) db->s_->maxOpen = 1;
  // Open one connection at once so a bad file or option fails here, not at first use.
  auto conn = db->openConn();
  if (!conn) return base::Fail(conn.error());
  {
    base::MutexLock lock(db->s_->mu);
    // openConn leaves the counter alone, so this first connection is counted by hand before
    // release puts it in the idle list.
    db->s_->open = 1;
  }
  db->release(std::move(*conn));
  return db;
}

DB::~DB() { Close(); }

// Closes the idle connections at once; lent ones are closed by release when they come back. The
// local vector is destroyed after the lock is gone, so closing files does not hold up other
// threads. A second call finds nothing left to close.
void DB::Close() {
  if (!s_) return;
  std::vector<std::unique_ptr<Conn>> idle;
  {
    base::MutexLock lock(s_->mu);
    s_->closed = true;
    idle = std::move(s_->idle);
    s_->open -= static_cast<int>(idle.size());
  }
  // Wakes the waiters in acquire so that they see closed and fail now rather than at their next
  // check.
  s_->cv.notify_all();
}

base::Result<std::unique_ptr<Conn>> DB::openConn() {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which relies on no two threads using
  // one connection at the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(s_->plan.uri.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(raw, rc);
    // Even a failed open can return a handle that has to be closed; closing a null one does
    // nothing.
    sqlite3_close_v2(raw);
    return base::Fail(err);
  }
  auto conn = std::make_unique<Conn>(raw);
  sqlite3_extended_result_codes(raw, 1);
  // Settings such as foreign_keys belong to a connection and not to the file, so they are applied
  // to each one opened. On failure conn goes out of scope and closes the handle.
  for (const auto& pragma : s_->plan.pragmas) {
    rc = sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return base::Fail(base::Errorf("failed to apply {:?}: {}", pragma, sqliteError(raw, rc)));
    }
  }
  return conn;
}

// Gives out an idle connection, opens a new one while below the limit, or waits. The caller owns
// the result and must pass it to release, or its place in the pool is lost.
base::Result<std::unique_ptr<Conn>> DB::acquire(const StoreContext& ctx) {
  base::MutexLock lock(s_->mu);
  // The wait time is read once, so a later change affects only later calls.
  const auto deadline = std::chrono::steady_clock::now() + s_->connectionWait;
  while (true) {
    if (s_->closed) return base::Failf("database is closed");
    if (auto err = ctx.ctx.err()) return base::Fail(*err);
    if (!s_->idle.empty()) {
      auto conn = std::move(s_->idle.back());
      s_->idle.pop_back();
      return conn;
    }
    if (s_->open < s_->maxOpen) {
      // The place is taken before the mutex is dropped, so other threads cannot go over the limit
      // during the slow open. If the open fails, the place is given back.
      ++s_->open;
      lock.unlock();
      auto conn = openConn();
      if (!conn) {
        lock.lock();
        --s_->open;
        return base::Fail(conn.error());
      }
      return conn;
    }
    // Every connection is busy (most often: held by a transaction); check the context now and
    // then so a cancelled caller does not wait for ever, and give up at the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Wrapf(kErrNoConnection, "{} ({} ms, {} connections in use)",
                                    kErrNoConnection, s_->connectionWait.count(), s_->open));
    }
    s_->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

// After Close the connection is destroyed and its place given up; otherwise it becomes idle and
// one waiter is woken.
void DB::release(std::unique_ptr<Conn> conn) {
  {
    base::MutexLock lock(s_->mu);
    if (s_->closed) {
      --s_->open;
      conn.reset();
      return;
    }
    s_->idle.push_back(std::move(conn));
  }
  s_->cv.notify_one();
}

namespace {

base::Status bindAll(sqlite3* db, sqlite3_stmt* stmt, const Args& args) {
  // SQLite treats unbound parameters as NULL, so a wrong count is refused here instead of quietly
  // storing NULLs.
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(stmt)) {
    return base::Failf("statement takes {} parameters, {} given",
                       sqlite3_bind_parameter_count(stmt), args.size());
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            // STATIC means SQLite does not copy the bytes, so args must stay alive until the
            // statement is done. SQLite numbers parameters from 1, hence i + 1 above.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            static const std::uint8_t kEmpty = 0;
            // A null pointer would bind NULL, so an empty blob gets the address of a dummy byte
            // and is stored with length zero.
            return sqlite3_bind_blob64(stmt, idx, v.data.empty() ? &kEmpty : v.data.data(),
                                       v.data.size(), SQLITE_STATIC);
          }
        },
        args[i].value());
    if (rc != SQLITE_OK) return base::Fail(sqliteError(db, rc));
  }
  return {};
}

// Runs one statement on conn; rows go to fn when given.
base::Result<std::int64_t> run(Conn& conn, std::string_view sql, const Args& args,
                               const RowFn* fn) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return base::Fail(stmt.error());
  // Resets the statement on every way out, errors included. It also drops the bindings, which
  // point into args, before the caller can free them.
  struct Done {
    Conn& c;
    sqlite3_stmt* s;
    ~Done() { c.done(s); }
  } done{conn, *stmt};
  if (auto st = bindAll(conn.db(), *stmt, args); !st) return base::Fail(st.error());
  while (true) {
    int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::Fail(sqliteError(conn.db(), rc));
    if (fn != nullptr) {
      Row row(*stmt);
      // An error from fn ends the loop at once and is returned as it is; the remaining rows are
      // not read. The Row is only a view of the current step, so fn must copy what it wants to
      // keep.
      if (auto st = (*fn)(row); !st) return base::Fail(st.error());
    }
  }
  // Meaningful after INSERT, UPDATE or DELETE. Other statements leave SQLite's count from an
  // earlier change in place.
  return static_cast<std::int64_t>(sqlite3_changes64(conn.db()));
}

}  // namespace

base::Result<std::int64_t> DB::Exec(const StoreContext& ctx, std::string_view sql,
                                    const Args& args) {
  if (auto tx = txOf(ctx)) return run(tx->conn(), sql, args, nullptr);
  auto conn = acquire(ctx);
  if (!conn) return base::Fail(conn.error());
  auto res = run(**conn, sql, args, nullptr);
  release(std::move(*conn));
  return res;
}

base::Status DB::Query(const StoreContext& ctx, std::string_view sql, const Args& args,
                       const RowFn& fn) {
  if (auto tx = txOf(ctx)) {
    auto res = run(tx->conn(), sql, args, &fn);
    if (!res) return base::Fail(res.error());
    return {};
  }
  auto conn = acquire(ctx);
  if (!conn) return base::Fail(conn.error());
  auto res = run(**conn, sql, args, &fn);
  release(std::move(*conn));
  if (!res) return base::Fail(res.error());
  return {};
}

// sqlite3_exec runs every statement in the text, with no parameters and no rows returned. It stops
// at the first failure, and without a surrounding transaction the statements before it stay in
// effect. The copy into text supplies the terminating zero that a string_view need not have.
base::Status DB::ExecScript(const StoreContext& ctx, std::string_view sql) {
  auto run = [&](Conn& conn) -> base::Status {
    std::string text(sql);
    char* errmsg = nullptr;
    int rc = sqlite3_exec(conn.db(), text.c_str(), nullptr, nullptr, &errmsg);
    if (rc != SQLITE_OK) {
      std::string msg = errmsg ? errmsg : sqlite3_errstr(rc);
      sqlite3_free(errmsg);
      return base::Failf("{} (SQLite code {})", msg, rc);
    }
    return {};
  };
  if (auto tx = txOf(ctx)) return run(tx->conn());
  auto conn = acquire(ctx);
  if (!conn) return base::Fail(conn.error());
  auto st = run(**conn);
  release(std::move(*conn));
  return st;
}

namespace {

// The transactions this thread is running (inside DB::Transaction's fn), innermost first: each
// entry lives on the stack of the call that runs it. A plain pointer, not a container: a
// thread_local with a destructor is not safe at thread exit on every system (mingw-w64's
// emulated TLS runs destructors after their storage is gone).
class OpenOnThisThread;
thread_local const OpenOnThisThread* innermostOpen = nullptr;

// Registers a transaction as running on this thread for as long as it lives.
class OpenOnThisThread {
 public:
  OpenOnThisThread(const DB* db, std::shared_ptr<Tx> tx)
      : db_(db), tx_(std::move(tx)), outer_(innermostOpen) {
    innermostOpen = this;
  }
  ~OpenOnThisThread() { innermostOpen = outer_; }
  OpenOnThisThread(const OpenOnThisThread&) = delete;
  OpenOnThisThread& operator=(const OpenOnThisThread&) = delete;

  // The innermost transaction of `db` this thread runs, or null.
  static std::shared_ptr<Tx> Of(const DB* db) {
    for (const OpenOnThisThread* open = innermostOpen; open != nullptr; open = open->outer_) {
      if (open->db_ == db) return open->tx_;
    }
    return nullptr;
  }

 private:
  const DB* db_;
  std::shared_ptr<Tx> tx_;
  const OpenOnThisThread* outer_;
};

}  // namespace

Tx::Tx(DB* db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}

// Rolls back unless the commit went through, then returns the connection. It uses the plain db_
// pointer, so the DB must outlive its transactions.
Tx::~Tx() {
  if (conn_) {
    if (!finished_) sqlite3_exec(conn_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    db_->release(std::move(conn_));
  }
}

// Runs fn inside a transaction, committing when it succeeds and rolling back when it fails. A
// nested call joins the outer transaction without a savepoint: its error undoes nothing by itself,
// and the outer fn decides by passing the error on or not.
base::Status DB::Transaction(const StoreContext& ctx,
                             const std::function<base::Status(const StoreContext&)>& fn) {
  if (ctx.tx) return fn(ctx);
  if (auto open = txOf(ctx)) return fn(StoreContext(ctx.ctx, ctx.sessions, open));
  auto conn = acquire(ctx);
  if (!conn) return base::Fail(conn.error());
  // IMMEDIATE: take the write lock at the start, so the busy timeout applies; a deferred
  // transaction that upgrades from reading to writing fails at once when another writer is busy.
  int rc = sqlite3_exec((*conn)->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError((*conn)->db(), rc);
    release(std::move(*conn));
    return base::Fail(base::Wrapf(err, "failed to begin transaction: {}", err));
  }
  auto tx = std::shared_ptr<Tx>(new Tx(this, std::move(*conn)));
  base::Status st;
  {
    // This scope ends before the commit, so hooks that run later on this thread do not find the
    // finished transaction.
    OpenOnThisThread open(this, tx);
    StoreContext inner(ctx.ctx, ctx.sessions, tx);
    st = fn(inner);
  }
  if (!st) return st;  // ~Tx rolls back, and the hooks go with it
  rc = sqlite3_exec(tx->conn().db(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(tx->conn().db(), rc);
    // finished_ is still false here, so ~Tx rolls back and the hooks are never run.
    return base::Fail(base::Wrapf(err, "failed to commit transaction: {}", err));
  }
  tx->finished_ = true;
  std::vector<std::function<void()>> hooks;
  {
    base::MutexLock lock(tx->hooksMu_);
    // Swapped out under the lock and run without it, so a hook may take locks or use the database
    // itself.
    hooks.swap(tx->afterCommit_);
  }
  tx.reset();  // the connection goes back to the pool before the hooks run
  for (auto& hook : hooks) hook();
  return {};
}

// Without a transaction there is nothing to wait for and fn runs at once. Inside one, hooks run in
// the order they were added, after the outermost commit, and are dropped on rollback.
void DB::AfterCommit(const StoreContext& ctx, std::function<void()> fn) {
  auto tx = txOf(ctx);
  if (!tx) {
    fn();
    return;
  }
  base::MutexLock lock(tx->hooksMu_);
  tx->afterCommit_.push_back(std::move(fn));
}

std::shared_ptr<Tx> DB::txOf(const StoreContext& ctx) const {
  if (ctx.tx) return ctx.tx;
  return OpenOnThisThread::Of(this);
}

void DB::SetConnectionWaitForTesting(std::chrono::milliseconds wait) {
  base::MutexLock lock(s_->mu);
  s_->connectionWait = wait;
}

// The list for an SQL IN clause or VALUES row: 3 gives "?, ?, ?" and 0 gives an empty string.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "?" : ", ?");
  return out;
}

}  // namespace corvane::sqlstore
