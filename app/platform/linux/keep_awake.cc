// Keep-awake through a systemd-logind inhibitor, when the build has sd-bus.
#include "app/platform/keep_awake.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#if VELKOR_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

#include "app/core/version.h"
#include "base/log.h"

namespace velkor {

namespace {

class NoKeepAwake : public KeepAwake {
 public:
  bool set(bool on) override { return !on; }
};

#if VELKOR_HAVE_SYSTEMD
// A sleep and idle inhibitor of systemd-logind, held while the assistant is on.
class LogindKeepAwake : public KeepAwake {
 public:
  ~LogindKeepAwake() override { set(false); }

  bool set(bool on) override {
    if (!on) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return true;
    }
    if (fd_ >= 0) return true;
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
      r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                             "sleep:idle", std::string(kAppTitle).c_str(),
                             "The assistant is answering customers", "block");
    }
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r < 0 && !warned_) {
      warned_ = true;
      base::logf("keep-awake unavailable: {}",
                 error.message ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
    return fd_ >= 0;
  }

 private:
  int fd_ = -1;
  bool warned_ = false;
};
#endif

}  // namespace

std::unique_ptr<KeepAwake> systemKeepAwake() {
#if VELKOR_HAVE_SYSTEMD
  return std::make_unique<LogindKeepAwake>();
#else
  return std::make_unique<NoKeepAwake>();
#endif
}

}  // namespace velkor
