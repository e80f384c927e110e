#include "app/platform/linux/protect_file.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace velkor::linux_platform {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

TEST(ProtectFile, FirstUseCreatesAKeyFileOnlyThisUserCanRead) {
  TempDir tmp;
  auto keyFile = tmp.path() / "VelkorWhatsApp" / "seal.key";
  base::Bytes secret{1, 2, 3};
  auto blob = protectWith(keyFile, secret);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  EXPECT_EQ(*unprotectWith(keyFile, *blob), secret);
}

TEST(ProtectFile, UnprotectWithoutKeyFileFailsAndCreatesNothing) {
  TempDir tmp;
  auto keyFile = tmp.path() / "none" / "seal.key";
  base::Bytes blob(40, 1);
  EXPECT_FALSE(unprotectWith(keyFile, blob));
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

TEST(ProtectFile, EmptyInputProtectsToNonceAndTag) {
  TempDir tmp;
  auto keyFile = tmp.path() / "seal.key";
  auto blob = protectWith(keyFile, {});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 28u);
  auto back = unprotectWith(keyFile, *blob);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace velkor::linux_platform
