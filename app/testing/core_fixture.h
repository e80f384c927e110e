// A core on the files of a temporary folder and a fake clock, for the tests of what works on
// the core alone (saving, loading, the campaign runner). Tests only.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/core.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace velkor::testing {

class CoreFixture : public ::testing::Test {
 protected:
  // Opens the core on the folder's files; a test may write files into dir() first.
  void open() {
    auto created = Core::Open(dir(), clock_);
    ASSERT_TRUE(created) << created.error().text();
    core_ = std::move(*created);
  }
  // Another core on the same files: what the next start would load.
  base::Result<std::unique_ptr<Core>> reload() { return Core::Open(dir(), clock_); }

  const std::filesystem::path& dir() const { return tmp_.path(); }

  base::testing::TempDir tmp_;
  base::testing::FakeClock clock_{*base::Time::Parse("2026-03-05T10:00:00Z")};
  std::unique_ptr<Core> core_;
};

}  // namespace velkor::testing
