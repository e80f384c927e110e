// The program's message boxes and links through the shell's URL handler.
//
// Bringing the running copy forward (showRunningInstance, onShowRequest) belongs with the
// instance lock and lives beside it.
#include "app/platform/dialog.h"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/core/version.h"
#include "app/platform/splash.h"
#include "app/platform/windows/desktop.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor {
namespace wd = windows_desktop;

namespace {

// VELKOR_TEST_ANSWERS="yes,no,...": the answers to the questions asked without a message box
// (a headless run), in order, so that tests can drive the program's questions. Tests only.
std::optional<Answer> scriptedAnswer() {
  static base::Mutex mu;
  static std::size_t asked = 0;  // guarded by mu
  base::MutexLock lock(mu);
  const std::string answers = wd::narrow(wd::env(L"VELKOR_TEST_ANSWERS"));
  std::size_t at = 0;
  for (std::size_t i = 0; i < asked; ++i) {
    at = answers.find(',', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  if (at >= answers.size()) return std::nullopt;
  ++asked;
  return answers.compare(at, 3, "yes") == 0 ? Answer::kYes : Answer::kNo;
}

UINT boxFlags(AskButtons buttons, AskIcon icon) {
  UINT flags = MB_RTLREADING | MB_RIGHT | MB_SETFOREGROUND;
  flags |= icon == AskIcon::kWarning    ? MB_ICONWARNING
           : icon == AskIcon::kQuestion ? MB_ICONQUESTION
                                        : MB_ICONINFORMATION;
  // No, the second button, is the default of every question.
  if (buttons == AskButtons::kYesNo) flags |= MB_YESNO | MB_DEFBUTTON2;
  return flags;
}

}  // namespace

Answer ask(std::string_view text, AskButtons buttons, AskIcon icon, Answer fallback) {
  closeSplash();
  if (wd::headless()) {
    std::string line = fmt::format("{}: {}\n", kAppTitle, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (buttons == AskButtons::kYesNo) {
      if (auto scripted = scriptedAnswer()) return *scripted;
    }
    return fallback;
  }
  // Owned by no window: the page's window is another program's, and a box owned by none still
  // comes to the front with MB_SETFOREGROUND.
  const int pressed = MessageBoxW(nullptr, wd::wide(text).c_str(), wd::wide(kAppTitle).c_str(),
                                  boxFlags(buttons, icon));
  if (pressed == 0) {
    base::logf("message box: {}", wd::errorText(GetLastError()));
    return fallback;
  }
  if (buttons == AskButtons::kOK) return Answer::kOK;
  return pressed == IDYES ? Answer::kYes : Answer::kNo;
}

void openInBrowser(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  const auto program = wd::systemProgram(L"rundll32.exe");
  const std::wstring command =
      wd::commandLine({program.native(), L"url.dll,FileProtocolHandler", wd::wide(url)});
  auto process = wd::startProcess(program, command, {.hidden = true, .environment = {}, .directory = {}});
  if (!process) {
    base::logf("open in browser: {}", process.error().text());
    return;
  }
  CloseHandle(*process);
}

}  // namespace velkor
