// A temporary folder for device databases, removed at the end of the test. Tests only.
#pragma once

#include <string>

#include "base/testing/temp_dir.h"

namespace corvane::testing {

class DeviceDir : public base::testing::TempDir {
 public:
  DeviceDir() : base::testing::TempDir("corvane-store") {}

  // The connection text the program uses for a whatsapp.db in `sub` of this folder.
  std::string dbAddress(const std::string& sub = ".") const;
};

}  // namespace corvane::testing
