// The conversation states on disk (conversations.db in the data folder): one row per
// conversation holding its record's JSON form, so that a save writes the conversations it
// changed and nothing else, whatever their number. Every commit is durable (see sqlite.h).
// Not thread-safe: the core calls it under the application mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/core/state.h"
#include "base/error.h"
#include "base/time.h"

struct sqlite3;

namespace velkor {

// The file is not a conversation store, or its content (a row included) is damaged: the caller
// sets it aside and opens a fresh one.
extern const base::Error kErrConvsDamaged;  // "the conversations file is damaged"

class ConvStore {
 public:
  // Opens the store at `path`, creating it when missing, and checks that it reads back whole.
  // kErrConvsDamaged (wrapping SQLite's words) for a file that is not one or is damaged; other
  // errors for a file that cannot be opened at all.
  static base::Result<std::unique_ptr<ConvStore>> Open(const std::filesystem::path& path);
  ~ConvStore();
  ConvStore(const ConvStore&) = delete;
  ConvStore& operator=(const ConvStore&) = delete;

  // Every record. kErrConvsDamaged when a row does not decode.
  base::Result<ConvMap::Map> Load();

  // In one transaction: for each of `ids`, writes its record from `convs`, or forgets the row
  // when `convs` has none. On success the change is on disk.
  base::Status Write(const ConvMap& convs, const std::set<std::string>& ids);

  // In one transaction: adds the records of `convs` whose IDs have no row yet; rows already
  // there are kept as they are.
  base::Status AddMissing(const ConvMap& convs);

 private:
  explicit ConvStore(sqlite3* db) : db_(db) {}

  sqlite3* const db_;
};

// What OpenConvs found.
struct OpenedConvs {
  std::unique_ptr<ConvStore> store;
  ConvMap::Map convs;
  std::filesystem::path setAsideAs;  // where a damaged file went; empty when none was
  std::string damage;                // what was wrong with it
};

// Opens the store at `path` and loads its records. A damaged file is set aside with
// base::setAside (dated `now`), with the log and index SQLite keeps beside it, and a fresh store
// is opened in its place. An error when no store can be had, also when the damaged file could
// not be set aside.
base::Result<OpenedConvs> OpenConvs(const std::filesystem::path& path, const base::Time& now);

}  // namespace velkor
