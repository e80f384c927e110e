// The per-user install on Windows: the program in LOCALAPPDATA\Programs\VelkorWhatsApp, its
// shortcuts on the desktop and in the Start menu, and its entry in the list of installed
// programs, all under the user's own rights.
#include "app/platform/install.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "app/core/version.h"
#include "app/platform/dialog.h"
#include "app/platform/paths.h"
#include "app/platform/windows/browser.h"
#include "app/platform/windows/desktop.h"
#include "app/platform/windows/install_entries.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;
namespace wd = windows_desktop;

namespace {

constexpr std::string_view kUninstallQuestion = "هل تريد إزالة Velkor واتساب من هذا الجهاز؟";
constexpr std::string_view kDeleteDataQuestion =
    "هل تريد حذف بياناتك أيضًا (ربط واتساب والمفتاح والطلبات)؟\n"
    "اختر «لا» إذا كنت ستعيد تثبيت البرنامج.\n"
    "لحفظ طلباتك، انسخ ملف orders.csv قبل الحذف.";
// The window is an app window of Microsoft Edge (or Chrome), which the program cannot install
// for the owner: the answer Yes opens Edge's download page.
constexpr std::string_view kBrowserMissing =
    "يحتاج Velkor واتساب مكوّنًا مجانيًا من Microsoft لفتح نافذته (Microsoft Edge).\n"
    "هل تريد تثبيته الآن؟";
constexpr std::string_view kBrowserNotInstalled =
    "لم يكتمل تثبيت مكوّن Microsoft Edge. ثبّته من الصفحة التي فُتحت ثم أعد فتح Velkor واتساب.";
constexpr std::string_view kEdgeDownload = "https://www.microsoft.com/edge/download";

constexpr const wchar_t* kProgramFile = L"VelkorWhatsApp.exe";
constexpr int kWriteAttempts = 15;
constexpr auto kWriteRetryDelay = std::chrono::milliseconds(300);
constexpr DWORD kTaskkillWithinMs = 30000;

// VELKOR_INSTALL=1 installs even a headless run, VELKOR_INSTALL=0 never installs (tests that
// run the build's own file); otherwise a desktop start installs and a headless one does not.
bool installWanted() {
  const std::wstring wanted = wd::env(L"VELKOR_INSTALL");
  if (wanted == L"1" || wanted == L"0") return wanted == L"1";
  return !wd::headless();
}

fs::path runningPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

bool samePath(const fs::path& a, const fs::path& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

base::Result<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("{}: cannot be read", wd::pathText(path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Failf("{}: cannot be read", wd::pathText(path));
  return bytes;
}

// Ends every other copy of the program by its file name (this process excepted), waits for
// taskkill and ignores its result: no copy running is no failure.
void endOtherCopies() {
  const fs::path taskkill = wd::systemProgram(L"taskkill.exe");
  const std::wstring command = wd::commandLine(
      {taskkill.native(), L"/F", L"/IM", kProgramFile, L"/FI",
       L"PID ne " + std::to_wstring(GetCurrentProcessId())});
  if (auto done = wd::runAndWait(taskkill, command,
                                 {.hidden = true, .environment = {}, .directory = {}},
                                 kTaskkillWithinMs);
      !done) {
    base::logf("install: {}", done.error().text());
  }
}

// Writes `bytes` to `target` through a name beside it, so that a full disk fails before the
// installed copy is touched, then puts it in place; up to kWriteAttempts attempts each, as a
// copy that has just been ended keeps its file busy for a moment.
base::Status replaceFile(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return base::Failf("{}: {}", wd::pathText(target.parent_path()), ec.message());
  fs::path staged = target;
  staged += L".install";
  base::Status last;
  bool written = false;
  for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kWriteRetryDelay);
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    written = static_cast<bool>(out);
    if (!written) last = base::Failf("{}: cannot be written", wd::pathText(staged));
  }
  if (written) {
    endOtherCopies();
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kWriteRetryDelay);
      if (MoveFileExW(staged.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
      }
      last = base::Failf("{}: {}", wd::pathText(target), wd::errorText(GetLastError()));
    }
  }
  fs::remove(staged, ec);
  return last;
}

// COM for this thread while it lives, for the shell's link objects.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
};

std::string hresultText(HRESULT hr) { return wd::errorText(static_cast<DWORD>(hr)); }

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = path;
  CoTaskMemFree(path);
  return out;
}

base::Status setDword(HKEY key, const wchar_t* name, DWORD value) {
  LSTATUS st = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                              sizeof value);
  if (st != ERROR_SUCCESS)
    return base::Failf("{}: {}", wd::narrow(name), wd::errorText(static_cast<DWORD>(st)));
  return {};
}

base::Status setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  LSTATUS st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS)
    return base::Failf("{}: {}", wd::narrow(name), wd::errorText(static_cast<DWORD>(st)));
  return {};
}

// Starts the folder's removal once this process has gone: cmd waits about two seconds first.
void removeFolderLater(const fs::path& folder) {
  const fs::path cmd = wd::systemProgram(L"cmd.exe");
  // Started from the system folder: a working folder inside the program's would keep it.
  auto process = wd::startProcess(
      cmd, wd::removeLaterCommand(cmd),
      {.hidden = true,
       .environment = {std::wstring(wd::kRemoveFolderVariable) + L"=" + folder.native()},
       .directory = cmd.parent_path()});
  if (!process) {
    base::logf("uninstall: {}: {}", wd::pathText(folder), process.error().text());
    return;
  }
  CloseHandle(*process);
}

}  // namespace

namespace windows_desktop {

base::Status writeShortcut(const fs::path& link, const fs::path& target) {
  ComScope com;
  ComPtr<IShellLinkW> shell;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shell.p));
  if (FAILED(hr)) return base::Failf("shell link: {}", hresultText(hr));
  shell->SetPath(target.c_str());
  shell->SetWorkingDirectory(target.parent_path().c_str());
  shell->SetIconLocation(target.c_str(), 0);
  shell->SetDescription(wide(kAppTitle).c_str());
  ComPtr<IPersistFile> file;
  hr = shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
  if (SUCCEEDED(hr)) hr = file->Save(link.c_str(), TRUE);
  if (FAILED(hr)) return base::Failf("{}: {}", pathText(link), hresultText(hr));
  return {};
}

std::vector<fs::path> shortcutPaths() {
  std::vector<fs::path> links;
  for (REFKNOWNFOLDERID id : {FOLDERID_Desktop, FOLDERID_Programs}) {
    if (fs::path dir = knownFolder(id); !dir.empty()) links.push_back(dir / kShortcutName);
  }
  return links;
}

void makeShortcuts(const fs::path& exe) {
  for (const fs::path& link : shortcutPaths()) {
    if (auto st = writeShortcut(link, exe); !st) base::logf("shortcuts: {}", st.error().text());
  }
}

base::Status registerUninstall(const fs::path& exe, std::uint64_t size, const wchar_t* keyName) {
  HKEY key = nullptr;
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) {
    auto err = base::Failf("uninstall entry: {}", errorText(static_cast<DWORD>(st)));
    base::logf("{}", err.error().text());
    return err;
  }
  const std::wstring path = exe.native();
  const base::Status results[] = {
      setString(key, L"DisplayName", wide(kAppTitle)),
      setString(key, L"DisplayVersion", wide(kVersion)),
      setString(key, L"Publisher", L"Velkor"),
      setString(key, L"DisplayIcon", path),
      setString(key, L"InstallLocation", exe.parent_path().native()),
      setString(key, L"UninstallString", L"\"" + path + L"\" --uninstall"),
      setDword(key, L"NoModify", 1),
      setDword(key, L"NoRepair", 1),
      setDword(key, L"EstimatedSize", static_cast<DWORD>(size / 1024)),
  };
  RegCloseKey(key);
  for (const base::Status& r : results) {
    if (!r) {
      base::logf("uninstall entry: {}", r.error().text());
      return r;
    }
  }
  return {};
}

std::wstring removeLaterCommand(const fs::path& cmd) {
  // /D: no AutoRun commands; /V:OFF: '!' in the name stays a letter. The variable is expanded
  // once, inside quotes, and a file name cannot hold a quote to leave them.
  return quoteArgument(cmd.native()) +
         L" /D /V:OFF /C ping -n 3 127.0.0.1 >nul & rmdir /S /Q \"%" + kRemoveFolderVariable +
         L"%\"";
}

}  // namespace windows_desktop

fs::path installedExe() {
  const std::wstring local = wd::env(L"LOCALAPPDATA");
  if (local.empty()) return {};
  return fs::path(local) / L"Programs" / L"VelkorWhatsApp" / kProgramFile;
}

bool runningInstalled() {
  const fs::path running = runningPath();
  const fs::path installed = installedExe();
  return !running.empty() && !installed.empty() && samePath(running, installed);
}

base::Result<bool> installAndRelaunch() {
  if (!installWanted()) return false;
  const fs::path running = runningPath();
  const fs::path target = installedExe();
  if (running.empty() || target.empty() || samePath(running, target)) return false;

  auto bytes = readWhole(running);
  if (!bytes) return base::Failf("install: {}", bytes.error().text());
  std::error_code ec;
  bool same = false;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == bytes->size()) {
    auto installed = readWhole(target);
    same = installed && *installed == *bytes;
  }
  if (!same) {
    if (auto st = replaceFile(target, *bytes); !st)
      return base::Failf("install: {}", st.error().text());
    wd::makeShortcuts(target);
    (void)wd::registerUninstall(target, bytes->size());  // logged; the install stands
    base::logf("installed to {}", wd::pathText(target));
  }
  auto process = wd::startProcess(
      target, wd::quoteArgument(target.native()),
      {.hidden = false, .environment = {}, .directory = target.parent_path()});
  if (!process) {
    return base::Failf("install: could not start {}: {}", wd::pathText(target),
                       process.error().text());
  }
  CloseHandle(*process);
  return true;
}

void uninstall(const std::function<void()>& closeLog) {
  if (ask(kUninstallQuestion, AskButtons::kYesNo, AskIcon::kWarning, Answer::kNo) != Answer::kYes)
    return;
  endOtherCopies();
  for (const fs::path& link : wd::shortcutPaths()) {
    std::error_code ec;
    if (!fs::remove(link, ec) && ec)
      base::logf("uninstall: {}: {}", wd::pathText(link), ec.message());
  }
  if (LSTATUS st = RegDeleteTreeW(HKEY_CURRENT_USER, wd::kUninstallKey);
      st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
    base::logf("uninstall entry: {}", wd::errorText(static_cast<DWORD>(st)));
  } else {
    RegDeleteKeyW(HKEY_CURRENT_USER, wd::kUninstallKey);
  }
  if (ask(kDeleteDataQuestion, AskButtons::kYesNo, AskIcon::kWarning, Answer::kNo) ==
      Answer::kYes) {
    if (closeLog) closeLog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    if (fs::path data = dataDir(); !data.empty()) fs::remove_all(data, ec);
    if (ec) base::logf("uninstall: {}", ec.message());
  }
  // The program file may be the one running now: its folder goes once this process is gone.
  const fs::path folder = installedExe().parent_path();
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) removeFolderLater(folder);
}

bool webViewInstalled(const char*) {
  auto browser = wd::findBrowser();
  if (!browser) return false;
  base::logf("{} {}", browser->kind == wd::BrowserKind::kEdge ? "Microsoft Edge" : "Google Chrome",
             wd::pathText(browser->exe));
  return true;
}

bool ensureWebView(const char* library) {
  if (webViewInstalled(library)) return true;
  base::logf("Microsoft Edge is missing");
  if (ask(kBrowserMissing, AskButtons::kYesNo, AskIcon::kInfo, Answer::kNo) != Answer::kYes) {
    // The page opens in the default browser instead, which the window says.
    return true;
  }
  openInBrowser(kEdgeDownload);
  ask(kBrowserNotInstalled, AskButtons::kOK, AskIcon::kWarning);
  return false;
}

}  // namespace velkor
