#include "app/start.h"

#include <cstdlib>
#include <string_view>

#include "app/core/proclog.h"
#include "app/platform/dialog.h"
#include "app/platform/install.h"
#include "app/platform/instance_lock.h"
#include "app/platform/paths.h"
#include "app/platform/splash.h"
#include "app/platform/start.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"

namespace velkor {

base::Result<std::string> makeToken() {
  std::uint8_t bytes[32];
  if (auto st = secureRandom(bytes); !st) return base::Fail(st.error());
  return base::hexEncode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

base::Result<StartInfo> startProgram(int argc, char** argv) {
  prepareMainThread();
  keepNewFilesPrivate();

  // The log opens first so that every later step can report; it is emptied only once this
  // copy holds the lock (claimLog), or a second copy would wipe the running one's log.
  startLog();
  if (argc > 1 && std::string_view(argv[1]) == "--uninstall") {
    uninstall(stopLog);
    std::exit(0);
  }
  // The loading screen says the program is opening until a copy is really being made
  // (installAndRelaunch then says it is installing).
  startSplash(kSplashOpening);
  // Why the program runs from where it was started, logged now (for the running copy's log,
  // should this copy hand over to it) and again once this run's own log begins.
  base::Status installed;
  if (!runningInstalled()) {
    auto relaunched = installAndRelaunch();
    if (relaunched && *relaunched) {
      closeSplash();
      std::exit(0);
    }
    if (!relaunched) {
      base::logf("{}", relaunched.error().text());
      installed = base::Fail(relaunched.error());
    }
  }
  // An older version left the data folder and its files readable by every user of the machine.
  if (auto st = base::restrictDirToOwner(dataDir()); !st) base::logf("{}", st.error().text());
  bool updated = argc > 1 && std::string_view(argv[1]) == "--updated";

  auto lock = instanceLockPath();
  if (auto st = base::makeDirs(lock.parent_path()); !st) base::logf("{}", st.error().text());
  if (acquireInstanceLock(lock, {.updated = updated}) == LockResult::kHeldElsewhere) {
    showRunningInstance("");
    std::exit(0);
  }
  claimLog();
  startSplash(kSplashOpening);
  if (!installed) base::logf("{}", installed.error().text());

  auto token = makeToken();
  if (!token) return base::Fail(token.error());
  return StartInfo{"127.0.0.1:0", *token};
}

}  // namespace velkor
