// protect/unprotect on Linux: the key file stand-in for the system's data protection.
#include "app/platform/protect.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "app/platform/linux/protect_file.h"
#include "app/platform/paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velkor {
namespace linux_platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Reads the key file, creating it with a fresh random key the first time (create=true).
base::Result<base::Bytes> loadKey(const std::filesystem::path& file, bool create) {
  static base::Mutex mu;  // two first uses must not each write a different key
  base::MutexLock lock(mu);
  auto existing = base::readFile(file);
  if (existing && existing->size() == kKeySize) return base::toBytes(*existing);
  if (existing) {
    // A key file of the wrong size can open nothing. Reading reports it; sealing a newly
    // entered key sets it aside (never deletes it) and starts a new one.
    if (!create) return base::Failf("key file {} has {} bytes", file.string(), existing->size());
    std::error_code ec;
    auto aside = base::setAside(file, base::systemClock().now(), ec);
    if (ec) return base::Failf("set aside {}: {}", file.string(), ec.message());
    base::logf("seal key {} had {} bytes; set aside as {}", file.string(), existing->size(),
               aside.string());
  } else if (!base::Is(existing.error(), base::kErrNotExist) || !create) {
    return base::Fail(existing.error());
  }
  if (auto st = base::makeDirs(file.parent_path()); !st) return base::Fail(st.error());
  base::Bytes key(kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return base::Failf("random source failed");
  // O_EXCL: if another process won the race, use its key instead of overwriting it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      auto theirs = base::readFile(file);
      if (theirs && theirs->size() == kKeySize) return base::toBytes(*theirs);
    }
    return base::Failf("create {}: {}", file.string(), std::strerror(errno));
  }
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return base::Failf("write {}: {}", file.string(), std::strerror(errno));
  }
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

base::Result<base::Bytes> protectWith(const std::filesystem::path& keyFile,
                                      std::span<const std::uint8_t> bytes) {
  auto key = loadKey(keyFile, true);
  if (!key) return base::Fail(base::Error::Wrap(key.error(), "protect"));
  base::Bytes out(kNonceSize + bytes.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1) return base::Failf("protect: random source failed");
  CipherCtx c;
  int len = 0;
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(),
                                        out.data()) == 1;
  ok = ok && EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &len, bytes.data(),
                               static_cast<int>(bytes.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + len, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 out.data() + kNonceSize + bytes.size()) == 1;
  if (!ok) return base::Failf("protect: encryption failed");
  return out;
}

base::Result<base::Bytes> unprotectWith(const std::filesystem::path& keyFile,
                                        std::span<const std::uint8_t> blob) {
  if (blob.size() < kNonceSize + kTagSize) return base::Failf("unprotect: blob too short");
  auto key = loadKey(keyFile, false);
  if (!key) return base::Fail(base::Error::Wrap(key.error(), "unprotect"));
  std::size_t n = blob.size() - kNonceSize - kTagSize;
  base::Bytes out(n);
  CipherCtx c;
  int len = 0;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, blob.data() + kNonceSize + n, kTagSize);
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(),
                                        blob.data()) == 1;
  ok = ok && EVP_DecryptUpdate(c.ctx, out.data(), &len, blob.data() + kNonceSize,
                               static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) == 1;
  if (!ok) return base::Failf("unprotect: the data was not sealed by this user or was altered");
  return out;
}

}  // namespace linux_platform

base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes) {
  return linux_platform::protectWith(sealKeyPath(), bytes);
}

base::Result<base::Bytes> unprotect(std::span<const std::uint8_t> blob) {
  return linux_platform::unprotectWith(sealKeyPath(), blob);
}

}  // namespace velkor
