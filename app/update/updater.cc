#include "app/update/updater.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "app/core/core.h"
#include "app/core/version.h"
#include "app/platform/install.h"
#include "app/platform/paths.h"
#include "app/platform/self_update.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"

namespace velkor {
namespace fs = std::filesystem;

namespace {

std::string withoutFinalSlash(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

// Writes `bytes` to `path` (created or emptied, owner-only and runnable) and returns the
// lower-case hex SHA-256 of what was written.
base::Result<std::string> writeAndHash(const fs::path& path, std::string_view bytes) {
  base::Status copied, closed;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::Failf("create {}: {}", path.string(), std::strerror(errno));
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) copied = base::Failf("write {}", path.string());
    out.close();
    if (out.fail() && copied) closed = base::Failf("close {}", path.string());
  }
  if (!copied && !closed) return base::Fail(base::Errorf("{}; {}", copied.error().text(), closed.error().text()));
  if (!copied) return base::Fail(copied.error());
  if (!closed) return base::Fail(closed.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return base::Failf("sha256 failed");
  return base::hexEncode(std::span<const std::uint8_t>(digest, length));
}

bool sameIgnoringCase(const fs::path& a, const fs::path& b) {
  std::string x = a.string(), y = b.string();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i])))
      return false;
  return true;
}

}  // namespace

Updater::Updater(Core& core, base::TaskGroup& tasks, UpdaterOptions options)
    : core_(core),
      tasks_(tasks),
      options_(std::move(options)),
      trust_{withoutFinalSlash(options_.homeBase), options_.publicKeyHex,
             options_.runningVersion.empty() ? std::string(kVersion) : options_.runningVersion,
             options_.maxSize},
      http_(base::Duration::zero(), options_.trustPEM) {}

fs::path Updater::exe() const {
  if (!options_.exe.empty()) return options_.exe;
  return base::pathFromUtf8(executablePath());
}

void Updater::homeLoop(const base::Context& ctx) {
  base::Duration wait = kFirstCheckDelay;
  while (!ctx.wait(wait)) {
    checkIn(ctx);
    wait = kCheckInterval;
  }
}

bool Updater::checkIn(const base::Context& parent) {
  if (trust_.publicKeyHex.empty()) {
    base::MutexLock lock(mu_);
    if (!noKeyLogged_) base::logf("update check skipped: this build has no update key");
    noKeyLogged_ = true;
    return false;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kCheckTimeout);
  // No identifier of this installation and no version: every copy asks the same question.
  auto res = http_.Do(ctx, {.url = trust_.homeBase + "/latest.json",
                            .headers = {{"Cache-Control", "no-cache"}},
                            .maxBody = kMaxDescriptionBytes + 1});
  cancel();
  if (!res || res->status != 200 || res->readError || res->truncated) return false;
  auto described = readDescription(res->body, trust_, options_.clock->now());
  if (!described) return false;
  base::MutexLock lock(mu_);
  if (!described->offered) {
    // Said once per reason: the usual answer (the running version itself) comes every check.
    if (described->ignoredBecause != lastIgnored_)
      base::logf("update description ignored: {}", described->ignoredBecause);
    lastIgnored_ = std::move(described->ignoredBecause);
    return true;
  }
  lastIgnored_.clear();
  update_ = std::move(described->offered);
  return true;
}

std::optional<Update> Updater::offered() const {
  base::MutexLock lock(mu_);
  return update_;
}

bool Updater::updating() const {
  base::MutexLock lock(mu_);
  return updating_;
}

std::optional<Update> Updater::claim() {
  base::MutexLock lock(mu_);
  if (!update_ || updating_) return std::nullopt;
  updating_ = true;
  return update_;
}

base::Result<Updater::ExitAction> Updater::install(const base::Context& ctx, const Update& update) {
  auto result = [&]() -> base::Result<ExitAction> {
    auto path = updatePath();
    if (!path) return base::Fail(path.error());
    if (auto st = downloadUpdate(ctx, update, *path); !st) return base::Fail(st.error());
    {
      Core::Locked locked(core_);
      if (auto st = locked.persist(); !st) return base::Fail(st.error());
    }
    return startUpdate(*path);
  }();
  {
    base::MutexLock lock(mu_);
    updating_ = false;
  }
  if (!result) base::logf("update to {}: {}", update.Version, result.error().text());
  return result;
}

void Updater::exitSoon(ExitAction action) {
  tasks_.spawn([action = std::move(action)](const base::Context& ctx) {
    if (!ctx.wait(kExitDelay)) action();
  });
}

base::Result<fs::path> Updater::updatePath() const {
  fs::path installed = options_.installed.empty() ? installedExe() : options_.installed;
  fs::path running = exe();
  if (installed.empty() || running.empty() ||
      !(sameIgnoringCase(running, installed) || sameProgramPath(running, installed)))
    return base::Failf("not running from the installed folder");
  return withSuffix(installed, ".new");
}

base::Status Updater::downloadUpdate(const base::Context& ctx, const Update& update,
                                     const fs::path& path) const {
  const fs::path part = withSuffix(path, ".part");
  auto res = http_.Do(ctx, {.url = update.URL, .maxBody = static_cast<std::size_t>(trust_.maxSize) + 1});
  if (!res) return base::Fail(res.error());
  if (res->status != 200) return base::Failf("download: HTTP {}", res->status);
  if (res->readError) return base::Fail(*res->readError);
  auto digest = writeAndHash(part, res->body);
  base::Status outcome;
  if (!digest) {
    outcome = base::Fail(digest.error());
  } else if (*digest != update.SHA256) {
    outcome = base::Failf("download: checksum mismatch");
  } else {
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) outcome = base::Failf("download: {}", ec.message());
  }
  std::error_code ignored;
  fs::remove(part, ignored);
  return outcome;
}

base::Result<Updater::ExitAction> Updater::startUpdate(const fs::path& newFile) const {
  const fs::path program = exe();
  if (auto st = swapInProgram(program, newFile); !st) return base::Fail(st.error());
  if (auto st = startUpdatedCopy(program); !st) {
    if (auto back = restoreProgram(program); !back)
      return base::Fail(base::Errorf("{}; {}", st.error().text(), back.error().text()));
    return base::Fail(st.error());
  }
  base::logf("update started, closing this copy");
  return options_.exit ? options_.exit : ExitAction(closeThisCopy);
}

void Updater::removeOldVersion(const base::Context& ctx) const {
  const fs::path old = oldProgramPath(exe());
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove(old, ec);
    if (!ec) return;  // deleted, or there was none
    if (ctx.wait(std::chrono::seconds(1))) return;
  }
}

}  // namespace velkor
