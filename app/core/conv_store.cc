#include "app/core/conv_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/core/sqlite.h"
#include "base/files.h"
#include "base/json_file.h"

namespace velkor {

const base::Error kErrConvsDamaged = base::Error::Sentinel("the conversations file is damaged");

namespace {

// The layout this program writes (PRAGMA user_version). A file of version 0 is new.
constexpr int kSchemaVersion = 1;

// `record` is the ConvState's JSON form, so that a field added to it needs no new column.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS convs ("
    "  id TEXT PRIMARY KEY,"
    "  record TEXT NOT NULL);";

constexpr std::string_view kUpsert =
    "INSERT INTO convs (id, record) VALUES (?, ?) "
    "ON CONFLICT (id) DO UPDATE SET record = excluded.record";

std::string encodeRecord(const ConvState& cs) {
  nlohmann::ordered_json j;
  to_json(j, cs);
  return base::encodeJSON(j, -1);
}

}  // namespace

base::Result<std::unique_ptr<ConvStore>> ConvStore::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (auto st = sqlite::open(base::asText(path), &db, kErrConvsDamaged); !st)
    return base::Fail(st.error());
  std::unique_ptr<ConvStore> store(new ConvStore(db));
  if (auto st = sqlite::check(db, "checking the conversations file", kErrConvsDamaged); !st)
    return base::Fail(st.error());
  auto found = sqlite::layout(db, kErrConvsDamaged);
  if (!found) return base::Fail(found.error());
  if (*found > kSchemaVersion) {
    // Written by a newer program: its rows may hold what this one cannot vouch for.
    return base::Fail(base::Wrapf(kErrConvsDamaged,
                                  "the conversations file has layout {}, newer than {}", *found,
                                  kSchemaVersion));
  }
  if (*found < kSchemaVersion) {
    auto st = sqlite::inTransaction(db, kErrConvsDamaged, [&] {
      if (auto s = sqlite::exec(db, kSchema, "creating the conversation table", kErrConvsDamaged);
          !s)
        return s;
      return sqlite::exec(db, fmt::format("PRAGMA user_version = {}", kSchemaVersion),
                          "marking the layout", kErrConvsDamaged);
    });
    if (!st) return base::Fail(st.error());
  }
  return store;
}

ConvStore::~ConvStore() { sqlite3_close_v2(db_); }

base::Result<ConvMap::Map> ConvStore::Load() {
  ConvMap::Map convs;
  sqlite::Statement rows(db_, "SELECT id, record FROM convs ORDER BY id", kErrConvsDamaged);
  for (;;) {
    auto row = rows.step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    std::string id = rows.text(0);
    auto j = base::parseJSON(rows.textView(1));
    if (!j) {
      return base::Fail(
          base::Wrapf(kErrConvsDamaged, "the record of {}: {}", id, j.error().text()));
    }
    ConvState cs;
    try {
      if (!j->is_object()) {
        return base::Fail(base::Wrapf(kErrConvsDamaged, "the record of {} is not an object", id));
      }
      from_json(*j, cs);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Wrapf(kErrConvsDamaged, "the record of {}: {}", id, e.what()));
    }
    // Rows come in ID order: each goes in at the end.
    convs.emplace_hint(convs.end(), std::move(id), std::move(cs));
  }
  // The rows now live in the records; the pages the check and this scan cached (up to SQLite's
  // 2 MB a connection) are not needed again until a save, which reads only its own rows' pages.
  sqlite3_db_release_memory(db_);
  return convs;
}

base::Status ConvStore::Write(const ConvMap& convs, const std::set<std::string>& ids) {
  if (ids.empty()) return {};
  return sqlite::inTransaction(db_, kErrConvsDamaged, [&]() -> base::Status {
    sqlite::Statement upsert(db_, kUpsert, kErrConvsDamaged);
    sqlite::Statement forget(db_, "DELETE FROM convs WHERE id = ?", kErrConvsDamaged);
    for (const std::string& id : ids) {
      auto it = convs.find(id);
      base::Status st = it == convs.end() ? forget.run({id})
                                          : upsert.run({id, encodeRecord(it->second)});
      if (!st) return st;
    }
    return {};
  });
}

base::Status ConvStore::AddMissing(const ConvMap& convs) {
  return sqlite::inTransaction(db_, kErrConvsDamaged, [&]() -> base::Status {
    sqlite::Statement add(
        db_, "INSERT INTO convs (id, record) VALUES (?, ?) ON CONFLICT DO NOTHING", kErrConvsDamaged);
    for (const auto& [id, cs] : convs) {
      if (auto st = add.run({id, encodeRecord(cs)}); !st) return st;
    }
    return {};
  });
}

base::Result<OpenedConvs> OpenConvs(const std::filesystem::path& path, const base::Time& now) {
  OpenedConvs out;
  base::Error failure{std::string()};
  {
    auto store = ConvStore::Open(path);
    if (store) {
      auto convs = (*store)->Load();
      if (convs) {
        out.store = std::move(*store);
        out.convs = std::move(*convs);
        return out;
      }
      failure = convs.error();
    } else {
      failure = store.error();
    }
  }  // the file is closed before it is set aside
  if (!base::Is(failure, kErrConvsDamaged)) return base::Fail(failure);
  std::error_code ec;
  out.setAsideAs = base::setAside(path, now, ec);
  std::filesystem::path wal = path, shm = path;
  wal += "-wal";
  shm += "-shm";
  for (const std::filesystem::path& companion : {wal, shm}) {
    std::error_code missing;
    if (!ec && std::filesystem::exists(companion, missing)) base::setAside(companion, now, ec);
  }
  if (ec) {
    return base::Fail(
        base::Errorf("{}; it could not be set aside: {}", failure.text(), ec.message()));
  }
  out.damage = failure.text();
  auto fresh = ConvStore::Open(path);
  if (!fresh) return base::Fail(fresh.error());
  out.store = std::move(*fresh);
  return out;
}

}  // namespace velkor
