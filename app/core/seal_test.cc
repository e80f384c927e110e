#include "app/core/seal.h"

#include <functional>

#include <gtest/gtest.h>

#include "app/testing/lost_seal.h"
#include "base/files.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(Seal, RoundTripsWithAFreshNonceEachTime) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tmp.path().string());
  auto sealed = seal("AIza-secret-key");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find("AIza"), std::string::npos);
  EXPECT_TRUE(base::base64Decode(*sealed)) << "sealed form is standard Base64";
  EXPECT_EQ(unseal(*sealed), "AIza-secret-key");

  EXPECT_NE(*seal("AIza-secret-key"), *sealed) << "each seal uses a fresh nonce";
}

TEST(Seal, ForeignOrBrokenSealedTextUnsealsToEmpty) {
  TempDir userA;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", userA.path().string());
  std::string fromA = *seal("key-of-a");
  std::string tampered = fromA;
  tampered[4] = tampered[4] == 'A' ? 'B' : 'A';
  const std::string foreign = testing::foreignSealedKey();
  for (std::string_view bad : {std::string_view(""), std::string_view("%%%not base64"),
                               std::string_view("AAAA"), std::string_view(tampered),
                               std::string_view(foreign)}) {
    EXPECT_EQ(unseal(bad), "") << bad;
  }
}

// Linux only: there another user is another key file, which a test can switch to. Windows'
// data protection opens only the logged-on user's blobs, and a test cannot log on as another.
#ifndef _WIN32
TEST(Seal, AnotherUsersSealedTextUnsealsToEmpty) {
  TempDir userA, userB;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", userA.path().string());
  std::string fromA = *seal("key-of-a");

  env.set("XDG_CONFIG_HOME", userB.path().string());
  EXPECT_EQ(unseal(fromA), "") << "another user's key file cannot open it";
  ASSERT_TRUE(seal("key-of-b"));  // B now has its own key file
  EXPECT_EQ(unseal(fromA), "");
}

// A lost, replaced or damaged key file leaves the saved key unreadable; entering the key again
// works, and a damaged key file is set aside rather than deleted. Linux only: on Windows the
// system keeps the sealing key, and there is no file of ours to lose.
TEST(Seal, KeyEnteredAgainAfterTheKeyFileWasLostOrDamaged) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tmp.path().string());
  const auto keyFile = tmp.path() / "VelkorWhatsApp" / "seal.key";
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(keyFile); }},
      {"replaced", [&] { ASSERT_TRUE(base::writeFileAtomic(keyFile, std::string(32, 'k'))); }},
      {"wrong size", [&] { ASSERT_TRUE(base::writeFileAtomic(keyFile, "short")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = seal("AIza-old");
    ASSERT_TRUE(sealed) << sealed.error().text();
    c.damage();
    EXPECT_EQ(unseal(*sealed), "");
    auto again = seal("AIza-new");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(unseal(*again), "AIza-new");
  }
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(keyFile.parent_path())) {
    if (e.path().filename().string().starts_with("seal.key.damaged-")) {
      ++aside;
      EXPECT_EQ(*base::readFile(e.path()), "short");
    }
  }
  EXPECT_EQ(aside, 1);
}
#endif  // _WIN32

}  // namespace
}  // namespace velkor
