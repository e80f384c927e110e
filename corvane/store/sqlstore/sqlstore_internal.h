// Row helpers shared by the SQL store's files (sqlstore_*.cc), one per store family. Internal to
// corvane/store/sqlstore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvane::sqlstore {

// How many values one "IN (...)" list carries at most, below SQLite's variable limit.
inline constexpr std::size_t kInListChunk = 500;

// The status of a statement whose changed-row count is not needed.
inline base::Status ok(const base::Result<std::int64_t>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// `e` with what failed in front, kept as its cause.
inline base::Error wrap(const base::Error& e, std::string_view what) {
  return base::Wrapf(e, "{}: {}", what, e);
}

}  // namespace corvane::sqlstore
