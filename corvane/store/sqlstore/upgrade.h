// The device database's schema: numbered upgrade steps kept as SQL files (upgrades/*.sql,
// embedded in the library) and the version table that records where a file stands.
//
// Each file starts with a header line "-- v<to>: description", optionally with the source
// version ("-- v<from> -> v<to>") and the oldest version whose code can still read the result
// ("(compatible with v<compat>+)" after the target). Without a source a step goes from to-1;
// without a compat the compat is the target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corvane/log.h"
#include "corvane/keys/store_context.h"

namespace corvane::sqlstore {

class DB;

inline constexpr int kCurrentSchemaVersion = 16;
inline constexpr int kCurrentSchemaCompat = 8;
inline constexpr std::string_view kVersionTable = "corvane_version";

struct UpgradeFile {
  const char* name;
  std::string_view sql;
};

// The files embedded at build time (generated source).
std::span<const UpgradeFile> embeddedUpgradeFiles();

struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string name;  // file name
  std::string_view sql;
};

// Parses a file's header line; an error names the file.
base::Result<UpgradeStep> parseUpgradeFile(const UpgradeFile& file);
// Every embedded step, checked once.
base::Result<std::vector<UpgradeStep>> upgradeSteps();

struct SchemaVersion {
  int version = 0;
  int compat = 0;
};

// Reads the version row, creating the version table (at version 0) when there is none.
base::Result<SchemaVersion> readSchemaVersion(const StoreContext& ctx, DB& db);

// Brings the database to `target` (normally kCurrentSchemaVersion), one step per transaction,
// recording each completed step in the version table. Fails when the file's compat is newer
// than this program knows. A failed step leaves the file at the last completed version.
base::Status upgradeDatabase(const StoreContext& ctx, DB& db, Logger& log,
                             int target = kCurrentSchemaVersion);

}  // namespace corvane::sqlstore
