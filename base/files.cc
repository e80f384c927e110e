#include "base/files.h"

#include <system_error>

#include "base/platform/files.h"

namespace base {

const Error kErrNotExist = Error::Sentinel("file does not exist");

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string asText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto st = platform::writeNewPrivateFile(tmp, bytes); !st) return st;
  return platform::renameDurably(tmp, path);
}

Result<std::string> readFile(const std::filesystem::path& path) {
  return platform::readWholeFile(path);
}

Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (auto st = platform::makePrivateDir(partial); !st) return st;
  }
  std::error_code ec;
  auto status = std::filesystem::status(dir, ec);
  if (ec) {
    if (status.type() == std::filesystem::file_type::not_found) {
      return Fail(Wrapf(kErrNotExist, "stat {}: {}", asText(dir), kErrNotExist));
    }
    return Failf("stat {}: {}", asText(dir), ec.message());
  }
  if (!std::filesystem::is_directory(status)) return Failf("mkdir {}: not a directory", asText(dir));
  return {};
}

Status restrictDirToOwner(const std::filesystem::path& dir) {
  Status first = platform::restrictToOwner(dir);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) return first ? Status(Failf("list {}: {}", asText(dir), ec.message())) : first;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto st = platform::restrictToOwner(it->path()); !st && first) first = st;
  }
  if (ec && first) first = Failf("list {}: {}", asText(dir), ec.message());
  return first;
}

std::filesystem::path setAside(const std::filesystem::path& file, const Time& now,
                               std::error_code& ec) {
  // "20260305T140700": digits only, a name every file system takes.
  std::string stamp = now.rfc3339().substr(0, 19);
  std::erase_if(stamp, [](char ch) { return ch == '-' || ch == ':'; });
  auto aside = file;
  aside += ".damaged-" + stamp;
  std::filesystem::rename(file, aside, ec);
  return aside;
}

}  // namespace base
