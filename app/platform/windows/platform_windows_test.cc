// The Windows services behind app/platform: what the system itself does with our calls (data
// protection, the named mutex between processes, UTF-16 environment, renames of program files,
// command lines as another process reads them). Several tests start this test program again as
// the other process.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/instance_lock.h"
#include "app/platform/keep_awake.h"
#include "app/platform/log_file.h"
#include "app/platform/paths.h"
#include "app/platform/protect.h"
#include "app/platform/self_update.h"
#include "app/platform/start.h"
#include "app/platform/windows/command_line.h"
#include "app/platform/windows/folders.h"
#include "app/platform/windows/running_copy.h"
#include "app/platform/windows/wide_text.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using windows_platform::pathFromUtf8;
using windows_platform::pathToUtf8;
using windows_platform::toWide;

// Set for a copy of this program started by startUpdatedCopy: it writes its executablePath()
// and then the arguments it was given, one a line in UTF-8, to the named file and ends before
// any test runs.
constexpr wchar_t kUpdatedMarkVar[] = L"VELKOR_TEST_UPDATED_MARK";
// Set for a copy started to hold the instance lock (see ChildHoldsTheLock).
constexpr wchar_t kChildLockVar[] = L"VELKOR_TEST_CHILD_LOCK";
constexpr wchar_t kChildTagVar[] = L"VELKOR_TEST_CHILD_TAG";
constexpr wchar_t kChildHoldMsVar[] = L"VELKOR_TEST_CHILD_HOLD_MS";

std::vector<std::wstring> ownArguments() {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::wstring> args(argv, argv + n);
  ::LocalFree(argv);
  return args;
}

const bool updatedCopyReported = [] {
  std::wstring mark = windows_platform::envWide(kUpdatedMarkVar);
  if (mark.empty()) return false;
  std::ofstream out(fs::path(mark), std::ios::binary);
  out << executablePath() << "\n";
  for (const std::wstring& arg : ownArguments()) out << windows_platform::toUtf8(arg) << "\n";
  out.close();
  ::ExitProcess(0);
}();

std::vector<std::wstring> splitLikeTheRuntime(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> args(argv, argv + n);
  ::LocalFree(argv);
  return args;
}

// A new folder under the system's temporary folder, removed with its content at the end.
class TempFolder {
 public:
  explicit TempFolder(std::wstring_view leaf = L"velkor") {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    path_ = fs::path(base) / (std::wstring(leaf) + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++count_));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// Sets an environment variable for a scope, in UTF-16 as the system holds it.
class ScopedVar {
 public:
  ScopedVar(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      saved_ = windows_platform::envWide(name);
    }
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVar() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

fs::path thisProgram() { return pathFromUtf8(executablePath()); }

// --- protect ------------------------------------------------------------------------------

TEST(WindowsProtect, RoundTripsAndSealsAlikeBytesDifferently) {
  const std::string key = "AIzaSy-test-key";
  for (const base::Bytes& bytes : {base::Bytes(key.begin(), key.end()), base::Bytes{}}) {
    auto first = protect(bytes);
    auto second = protect(bytes);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(*first, *second);
    auto back = unprotect(*first);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(WindowsProtect, RefusesDamagedBlobs) {
  base::Bytes bytes{'s', 'e', 'c', 'r', 'e', 't'};
  auto blob = protect(bytes);
  ASSERT_TRUE(blob) << blob.error().text();
  struct Case {
    const char* name;
    base::Bytes blob;
  };
  ASSERT_GT(blob->size(), 8u);
  base::Bytes flippedLast = *blob;
  if (!flippedLast.empty()) flippedLast.back() ^= 0x01;  // the guard keeps GCC's -O3 bounds check quiet
  const Case cases[] = {
      {"signature changed", flippedLast},
      {"cut short", base::Bytes(blob->begin(), blob->end() - 8)},
      {"empty", {}},
      // What the Linux key file's sealing makes: nonce, ciphertext, tag.
      {"sealed elsewhere", base::Bytes(12 + bytes.size() + 16, 0x5A)},
  };
  for (const Case& c : cases) {
    auto back = unprotect(c.blob);
    ASSERT_FALSE(back) << c.name;
    EXPECT_TRUE(back.error().text().starts_with("DPAPI unprotect: ")) << back.error().text();
  }
}

// --- paths --------------------------------------------------------------------------------

TEST(WindowsPaths, ArabicUserFolderRoundTripsAsUtf8) {
  TempFolder tmp;
  const std::string user = "\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9 \xd8\xa3\xd8\xad\xd9\x85\xd8\xaf";  // سارة أحمد
  const fs::path profile = tmp.path() / toWide(user);
  ScopedVar appData(L"APPDATA", (profile / L"AppData" / L"Roaming").native());
  ScopedVar localAppData(L"LOCALAPPDATA", (profile / L"AppData" / L"Local").native());

  const std::string data = pathToUtf8(dataDir());
  EXPECT_EQ(data, pathToUtf8(tmp.path()) + "\\" + user + "\\AppData\\Roaming\\VelkorWhatsApp");
  // The UTF-8 text names the same folder again: what the program writes there can be read back.
  ASSERT_TRUE(fs::create_directories(pathFromUtf8(data)));
  writeFile(pathFromUtf8(data) / L"config.json", "{}");
  EXPECT_EQ(readFile(dataDir() / L"config.json"), "{}");

  EXPECT_EQ(pathToUtf8(windows_platform::installedProgram()),
            pathToUtf8(tmp.path()) + "\\" + user +
                "\\AppData\\Local\\Programs\\VelkorWhatsApp\\VelkorWhatsApp.exe");
  EXPECT_EQ(instanceLockPath().parent_path(), dataDir());
}

TEST(WindowsPaths, WithoutTheVariablesFallBackToRelativeAndNothing) {
  ScopedVar appData(L"APPDATA", std::nullopt);
  ScopedVar localAppData(L"LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(dataDir(), fs::path(L"VelkorWhatsAppData"));
  EXPECT_TRUE(windows_platform::installedProgram().empty());
  ScopedVar emptyAppData(L"APPDATA", L"");
  EXPECT_EQ(dataDir(), fs::path(L"VelkorWhatsAppData"));
}

TEST(WindowsPaths, ExecutablePathNamesThisProgram) {
  fs::path exe = thisProgram();
  EXPECT_TRUE(exe.is_absolute()) << executablePath();
  EXPECT_TRUE(fs::is_regular_file(exe)) << executablePath();
  EXPECT_TRUE(sameProgramPath(exe, fs::path(ownArguments().at(0)))) << executablePath();
}

// --- instance lock ------------------------------------------------------------------------

std::wstring eventName(const std::wstring& tag, const wchar_t* what) {
  return L"Local\\velkor-test-" + tag + L"-" + what;
}

// Not a test of its own: the body of the other process the lock tests start.
TEST(WindowsInstanceLockChild, ChildHoldsTheLock) {
  std::wstring lock = windows_platform::envWide(kChildLockVar);
  if (lock.empty()) GTEST_SKIP() << "runs only as the other process of the lock tests";
  std::wstring tag = windows_platform::envWide(kChildTagVar);
  HANDLE shown = ::CreateEventW(nullptr, TRUE, FALSE, eventName(tag, L"shown").c_str());
  windows_platform::setShowHandler([shown] { ::SetEvent(shown); });
  ASSERT_EQ(acquireInstanceLock(fs::path(lock), {}), LockResult::kAcquired);
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, eventName(tag, L"ready").c_str());
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, eventName(tag, L"release").c_str());
  ::SetEvent(ready);
  std::wstring holdMs = windows_platform::envWide(kChildHoldMsVar);
  ::WaitForSingleObject(release, holdMs.empty() ? 30000 : std::stoul(holdMs));
  // The process's end lets the mutex go; the handle is never closed by the lock itself.
}

// This test program started again as the holder of the lock at `lock`.
class LockHolderProcess {
 public:
  LockHolderProcess(const fs::path& lock, std::optional<int> holdMs = std::nullopt)
      : tag_(std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count_)) {
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, eventName(tag_, L"ready").c_str());
    release_ = ::CreateEventW(nullptr, TRUE, FALSE, eventName(tag_, L"release").c_str());
    shown_ = ::CreateEventW(nullptr, TRUE, FALSE, eventName(tag_, L"shown").c_str());
    std::wstring line = windows_platform::commandLine(
        {thisProgram().native(), L"--gtest_filter=WindowsInstanceLockChild.ChildHoldsTheLock"});
    ScopedVar lockVar(kChildLockVar, lock.native());
    ScopedVar tagVar(kChildTagVar, tag_);
    ScopedVar holdVar(kChildHoldMsVar,
                      holdMs ? std::optional<std::wstring>(std::to_wstring(*holdMs)) : std::nullopt);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    started_ = ::CreateProcessW(thisProgram().c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, &startup, &info);
    if (started_) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
  }
  ~LockHolderProcess() {
    ::SetEvent(release_);
    if (process_) {
      ::WaitForSingleObject(process_, 30000);
      ::CloseHandle(process_);
    }
    for (HANDLE h : {ready_, release_, shown_}) ::CloseHandle(h);
  }

  bool waitUntilHeld() {
    return started_ && ::WaitForSingleObject(ready_, 30000) == WAIT_OBJECT_0;
  }
  bool waitUntilShown() { return ::WaitForSingleObject(shown_, 10000) == WAIT_OBJECT_0; }
  DWORD pid() const { return ::GetProcessId(process_); }

 private:
  static inline int count_ = 0;
  std::wstring tag_;
  HANDLE ready_, release_, shown_;
  HANDLE process_ = nullptr;
  bool started_ = false;
};

TEST(WindowsInstanceLock, SecondProcessSeesTheLockAndBringsTheFirstForward) {
  TempFolder tmp;
  const fs::path lock = tmp.path() / L"app.lock";
  LockHolderProcess first(lock);
  ASSERT_TRUE(first.waitUntilHeld());
  EXPECT_EQ(readFile(lock), std::to_string(first.pid()) + "\n");

  // The raw mutex as a second start meets it: the system's "already exists".
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, windows_platform::instanceMutexName(lock).c_str());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ::CloseHandle(mutex);

  EXPECT_EQ(acquireInstanceLock(lock, {}), LockResult::kHeldElsewhere);
  EXPECT_TRUE(windows_platform::bringRunningCopyForward());
  EXPECT_TRUE(first.waitUntilShown()) << "the running copy was not asked to show itself";
}

TEST(WindowsInstanceLock, UpdatedCopyRetriesUntilTheOldCopyEnds) {
  TempFolder tmp;
  const fs::path lock = tmp.path() / L"app.lock";
  LockHolderProcess old(lock, 300);
  ASSERT_TRUE(old.waitUntilHeld());
  EXPECT_EQ(acquireInstanceLock(lock, {}), LockResult::kHeldElsewhere);
  LockOptions options{.updated = true, .retries = 400, .interval = 25ms};
  EXPECT_EQ(acquireInstanceLock(lock, options), LockResult::kAcquired);
  EXPECT_EQ(readFile(lock), std::to_string(::GetCurrentProcessId()) + "\n");
}

TEST(WindowsInstanceLock, UpdatedCopyGivesUpAfterItsRetries) {
  TempFolder tmp;
  const fs::path lock = tmp.path() / L"app.lock";
  LockHolderProcess old(lock);
  ASSERT_TRUE(old.waitUntilHeld());
  auto start = std::chrono::steady_clock::now();
  LockOptions options{.updated = true, .retries = 4, .interval = 10ms};
  EXPECT_EQ(acquireInstanceLock(lock, options), LockResult::kHeldElsewhere);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms) << "four waits before giving up";
}

TEST(WindowsInstanceLock, ProgramLockUsesTheSessionWideName) {
  ScopedVar appData(L"APPDATA", L"C:\\Users\\owner\\AppData\\Roaming");
  EXPECT_EQ(windows_platform::instanceMutexName(instanceLockPath()), L"Local\\VelkorWhatsApp.App");
  // Letter case does not make another lock of the same file; another file is another lock.
  EXPECT_EQ(windows_platform::instanceMutexName(L"C:\\Temp\\A.lock"),
            windows_platform::instanceMutexName(L"c:\\temp\\a.lock"));
  EXPECT_NE(windows_platform::instanceMutexName(L"C:\\Temp\\A.lock"),
            windows_platform::instanceMutexName(L"C:\\Temp\\B.lock"));
}

// --- self-update --------------------------------------------------------------------------

TEST(WindowsSelfUpdate, SwapPutsTheNewFileInPlaceAndKeepsTheOldAside) {
  TempFolder tmp;
  const fs::path exe = tmp.path() / L"VelkorWhatsApp.exe";
  const fs::path fresh = tmp.path() / L"VelkorWhatsApp.exe.new";
  writeFile(exe, "old");
  writeFile(fresh, "new");
  writeFile(oldProgramPath(exe), "older");  // left by the update before
  auto swapped = swapInProgram(exe, fresh);
  ASSERT_TRUE(swapped) << swapped.error().text();
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(readFile(oldProgramPath(exe)), "old");
  EXPECT_FALSE(fs::exists(fresh));

  auto restored = restoreProgram(exe);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(readFile(exe), "old");
  EXPECT_FALSE(fs::exists(oldProgramPath(exe)));
}

TEST(WindowsSelfUpdate, FailedSwapLeavesTheProgramAsItWas) {
  TempFolder tmp;
  const fs::path exe = tmp.path() / L"VelkorWhatsApp.exe";
  writeFile(exe, "old");
  auto missing = swapInProgram(exe, tmp.path() / L"absent.new");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("put "), std::string::npos) << missing.error().text();
  EXPECT_EQ(readFile(exe), "old");
  EXPECT_FALSE(fs::exists(oldProgramPath(exe)));

  // A new file that cannot be moved (held open without sharing) is rolled back the same way.
  const fs::path fresh = tmp.path() / L"VelkorWhatsApp.exe.new";
  writeFile(fresh, "new");
  HANDLE held = ::CreateFileW(fresh.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto locked = swapInProgram(exe, fresh);
  ::CloseHandle(held);
  EXPECT_FALSE(locked);
  EXPECT_EQ(readFile(exe), "old");
  EXPECT_FALSE(fs::exists(oldProgramPath(exe)));
}

TEST(WindowsSelfUpdate, RestoreWithoutAnOldFileFails) {
  TempFolder tmp;
  const fs::path exe = tmp.path() / L"VelkorWhatsApp.exe";
  EXPECT_FALSE(restoreProgram(exe));
}

TEST(WindowsSelfUpdate, UpdatedCopyStartsFromAFolderWithSpacesAndArabicLetters) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / toWide("\xd8\xa8\xd8\xb1\xd9\x86\xd8\xa7\xd9\x85\xd8\xac My Apps");
  fs::create_directories(folder);
  const fs::path exe = folder / L"VelkorWhatsApp.exe";
  fs::copy_file(thisProgram(), exe);
  const fs::path mark = tmp.path() / L"arguments.txt";
  {
    ScopedVar markVar(kUpdatedMarkVar, mark.native());
    auto started = startUpdatedCopy(exe);
    ASSERT_TRUE(started) << started.error().text();
  }
  ASSERT_TRUE(waitForFile(mark, 20s)) << "the updated copy did not run";
  std::this_thread::sleep_for(200ms);  // let it finish writing and exit before the folder goes
  const std::string name = pathToUtf8(exe);
  EXPECT_EQ(readFile(mark), name + "\n" + name + "\n--updated\n");
}

TEST(WindowsSelfUpdate, StartingSomethingThatIsNotAProgramFails) {
  TempFolder tmp;
  const fs::path notAProgram = tmp.path() / L"VelkorWhatsApp.exe";
  writeFile(notAProgram, "this is text");
  EXPECT_FALSE(startUpdatedCopy(notAProgram));
  EXPECT_FALSE(startUpdatedCopy(tmp.path() / L"absent.exe"));
}

TEST(WindowsSelfUpdate, SameProgramPathComparesAsTheSystemDoes) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
  };
  const Case cases[] = {
      {L"C:\\Users\\Owner\\VelkorWhatsApp.exe", L"c:\\users\\owner\\velkorwhatsapp.EXE", true},
      {L"C:\\Users\\Owner\\VelkorWhatsApp.exe", L"C:/Users/Owner/VelkorWhatsApp.exe", true},
      {L"C:\\Users\\Owner\\x\\..\\VelkorWhatsApp.exe", L"C:\\Users\\Owner\\VelkorWhatsApp.exe", true},
      {L"C:\\Users\\Owner\\VelkorWhatsApp.exe", L"C:\\Users\\Owner\\VelkorWhatsApp.exe.old", false},
      {L"C:\\Users\\Owner\\VelkorWhatsApp.exe", L"D:\\Users\\Owner\\VelkorWhatsApp.exe", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sameProgramPath(c.a, c.b), c.same) << pathToUtf8(c.a) << " / " << pathToUtf8(c.b);
}

TEST(WindowsSelfUpdate, CloseAskedBeforeTheMainLoopStillEndsIt) {
  bool quit = false;
  std::thread main([&] {
    prepareMainThread();
    // The request comes before the loop has ever asked for a message.
    std::thread([] { closeThisCopy(); }).join();
    auto end = std::chrono::steady_clock::now() + 5s;
    MSG msg;
    while (!quit && std::chrono::steady_clock::now() < end) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message == WM_QUIT) quit = true;
    }
  });
  main.join();
  EXPECT_TRUE(quit) << "the main thread's loop never saw the close";
  EXPECT_EQ(::WaitForSingleObject(windows_platform::closeRequestedEvent(), 0), WAIT_OBJECT_0);
}

// --- command lines ------------------------------------------------------------------------

TEST(WindowsCommandLine, QuotedArgumentsReadBackExactly) {
  struct Case {
    const wchar_t* arg;
    const wchar_t* quoted;
  };
  const Case cases[] = {
      {L"--updated", L"--updated"},
      {L"C:\\Program\\app.exe", L"C:\\Program\\app.exe"},  // backslashes alone stay as they are
      {L"", L"\"\""},
      {L"C:\\Users\\Sara Ahmad\\app.exe", L"\"C:\\Users\\Sara Ahmad\\app.exe\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},               // a backslash before a quote is doubled
      {L"C:\\My Folder\\", L"\"C:\\My Folder\\\\\""},  // and before the closing quote
      {L"x\\\\ y", L"\"x\\\\ y\""},                  // but not elsewhere
  };
  for (const Case& c : cases) {
    std::wstring quoted = windows_platform::quoteArgument(c.arg);
    EXPECT_EQ(quoted, c.quoted) << pathToUtf8(c.arg);
    auto read = splitLikeTheRuntime(L"program.exe " + quoted + L" next");
    ASSERT_EQ(read.size(), 3u) << pathToUtf8(quoted);
    EXPECT_EQ(read[1], c.arg) << pathToUtf8(quoted);
    EXPECT_EQ(read[2], L"next") << pathToUtf8(quoted);
  }
}

// --- log file, keep-awake -----------------------------------------------------------------

TEST(WindowsLogFile, SetAsideRenamesTheOpenFileAndAppendsGoToANewOne) {
  TempFolder tmp;
  const fs::path path = tmp.path() / L"velkor.log";
  writeFile(path.native() + L".1", "older");
  LogFile log = LogFile::Open(path);
  ASSERT_TRUE(log.isOpen());
  log.append("first line\n");
  log.setAside(6);
  log.append("second\n");
  EXPECT_EQ(readFile(path.native() + L".1"), "first ");
  EXPECT_EQ(readFile(path), "second\n");
  log.empty();
  log.append("third\n");
  EXPECT_EQ(readFile(path), "third\n");
  EXPECT_EQ(log.size(), 6u);
}

TEST(WindowsLogFile, AppendsLandAtTheEndWhateverElseWrote) {
  TempFolder tmp;
  const fs::path path = tmp.path() / L"velkor.log";
  writeFile(path, "kept\n");
  LogFile log = LogFile::Open(path);
  log.append("a\n");
  {
    std::ofstream other(path, std::ios::binary | std::ios::app);
    other << "other\n";
  }
  log.append("b\n");
  EXPECT_EQ(readFile(path), "kept\na\nother\nb\n");
}

TEST(WindowsKeepAwake, GrantedOnAFreshThread) {
  // A fresh thread's previous state is the system's default: a grant must not be mistaken for
  // a refusal because of what the thread held before.
  std::thread([] {
    auto keeper = systemKeepAwake();
    EXPECT_TRUE(keeper->set(true));
    EXPECT_TRUE(keeper->set(true));
    EXPECT_TRUE(keeper->set(false));
  }).join();
}

}  // namespace
}  // namespace velkor
