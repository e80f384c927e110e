/*
 * Builds the database connection text, creating the subfolder first so that the file has a place
 * to go.
 */
#include "corvane/testing/device_dir.h"

#include <filesystem>

namespace corvane::testing {

std::string DeviceDir::dbAddress(const std::string& sub) const {
  auto dir = path() / sub;
  std::filesystem::create_directories(dir);
  return "file:" + (dir / "whatsapp.db").string() +
         "?_pragma=foreign_keys(1)&_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)";
}

}  // namespace corvane::testing
