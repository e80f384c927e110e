#include "app/core/proclog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/file_identity.h"
#include "base/testing/temp_dir.h"

namespace velkor {
namespace {

using base::testing::TempDir;

TEST(ProcessLog, BrowserFailureReachesFileBeforeTheAlert) {
  TempDir tmp;
  auto path = tmp.path() / "velkor.log";
  std::vector<std::string> seenInFile, alerts;
  LogSink sink(LogFile::Open(path), [&](const std::string& text) {
    alerts.push_back(text);
    seenInFile.push_back(*base::readFile(path));
  });
  std::string line = "2026/03/05 14:07:00 Creating controller failed with 80004005\n";
  EXPECT_EQ(sink.Write("ordinary line\n"), 14u);
  EXPECT_EQ(sink.Write(line), line.size());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0],
            "تعذّر فتح نافذة البرنامج.\nأرسل لنا هذا الملف لنحلّ المشكلة:\n" + path.string());
  EXPECT_NE(seenInFile[0].find("Creating controller"), std::string::npos);
}

// The log a crashed run left is what the owner sends for help: emptying the log for the new run
// keeps it as velkor.log.1, and only the lines from before this run's start. It is the same
// file renamed, never a copy: a copy costs memory and disk as large as the log.
TEST(ProcessLog, TruncateKeepsThePreviousRunAsDotOne) {
  TempDir tmp;
  auto path = tmp.path() / "velkor.log";
  ASSERT_TRUE(base::writeFileAtomic(path, "previous run\ncrashed here\n"));
  std::uint64_t previous = base::testing::fileIdentity(path);
  LogSink sink(LogFile::Open(path), nullptr);
  sink.Write("this run, before the lock\n");
  sink.truncate();
  sink.Write("this run\n");
  EXPECT_EQ(base::testing::fileIdentity(tmp.path() / "velkor.log.1"), previous);
  EXPECT_EQ(*base::readFile(tmp.path() / "velkor.log.1"), "previous run\ncrashed here\n");
  EXPECT_EQ(*base::readFile(path), "this run\n");

  sink.truncate();  // a second call has nothing of an earlier run left to keep
  EXPECT_EQ(*base::readFile(tmp.path() / "velkor.log.1"), "previous run\ncrashed here\n");
}

// However much a run logs, the log stays bounded: past the limit the file is set aside as
// velkor.log.1 and a new one begun, and nothing is lost at the turn. Before the start is
// claimed the limit does not apply (the file may be a running copy's log).
TEST(ProcessLog, ARunsLogIsSetAsideAtItsLimit) {
  TempDir tmp;
  auto path = tmp.path() / "velkor.log";
  auto kept = tmp.path() / "velkor.log.1";
  ASSERT_TRUE(base::writeFileAtomic(path, std::string(500, 'p')));
  LogSink sink(LogFile::Open(path), nullptr, /*limit=*/100);
  sink.Write("before the lock\n");
  EXPECT_FALSE(std::filesystem::exists(kept)) << "unclaimed: no limit yet";
  sink.truncate();
  EXPECT_EQ(*base::readFile(kept), std::string(500, 'p'));

  std::string all;
  for (int i = 0; i < 30; ++i) {
    std::string line = fmt::format("line {:02}\n", i);  // 8 bytes
    sink.Write(line);
    all += line;
    EXPECT_LT(std::filesystem::file_size(path), 100u) << i;
  }
  // Lines of 8 bytes against a limit of 100: the file turns after lines 12 and 25, and the
  // two files hold the newest lines without a gap.
  EXPECT_EQ(*base::readFile(kept), all.substr(104, 104));
  EXPECT_EQ(*base::readFile(path), all.substr(208));
}

TEST(ProcessLog, AlertStillWorksWithoutFile) {
  int alerts = 0;
  LogSink sink(LogFile::Open("/nowhere/velkor.log"), [&](const std::string&) { ++alerts; });
  EXPECT_EQ(sink.Write("Creating environment failed with 1\n"), 35u);
  EXPECT_EQ(alerts, 1);
}

TEST(ProcessLog, WhatsAppLoggerPrefixesAndDropsChatter) {
  std::vector<std::string> lines;
  base::setLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  auto client = std::make_shared<WaLogger>("client");
  auto socket = client->Sub("Socket");
  socket->Warnf("frame {} dropped", 7);
  client->Errorf("boom");
  socket->Infof("hello");
  socket->Debugf("details");
  base::setLogWriter(nullptr);

  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  EXPECT_EQ(lines[0].substr(20), "[wa client/Socket] WARN frame 7 dropped\n");
  EXPECT_EQ(lines[1].substr(20), "[wa client] ERROR boom\n");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
}

}  // namespace
}  // namespace velkor
