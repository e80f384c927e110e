/*
 * Builds a device store around shared handles and a borrowed clock, reads that clock in whole
 * milliseconds, and escapes text for LIKE.
 */
#include "corvane/store/sqlstore/sqlstore.h"

#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/lidmap.h"

namespace corvane::sqlstore {

std::string escapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    // An unescaped backslash would pair with the one added before a wildcard and leave it live;
    // `\%` becomes `\\\%`.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

SQLStore::SQLStore(std::shared_ptr<DB> db, std::shared_ptr<LIDMap> lids,
                   std::shared_ptr<Logger> log, const base::Clock* clock, std::string jid)
    : db_(std::move(db)),
      lids_(std::move(lids)),
      log_(std::move(log)),
      clock_(clock),
      jid_(std::move(jid)) {}

std::int64_t SQLStore::nowMillis() const { return clock_->now().unixNanos() / 1'000'000; }

}  // namespace corvane::sqlstore
