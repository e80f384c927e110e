// libFuzzer target for history chunks: inflating and decoding, then storing what the client keeps
// of a chunk on a real device with a SQL store (one whatsapp.db in a temporary folder per
// process).
//
// An input is one mode byte and the rest. Mode bit 0 clear: the rest is the blob as it comes
// (a zlib stream). Mode bit 0 set: the rest is the chunk's record, deflated here first, so the
// fuzzer explores the record rather than the deflate format. Inflation is bounded at 1 MiB so
// that a deflate bomb costs little time. A chunk that fails to decode must fail with one of the
// three named errors; one that decodes must store without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <zlib.h>

#include "base/context.h"
#include "base/testing/fake_timers.h"
#include "corvane/history/history.h"
#include "corvane/log.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"

namespace {

namespace history = corvane::history;

constexpr std::size_t kFuzzInflateLimit = 1 << 20;
constexpr std::uint8_t kModeRecord = 1;

[[noreturn]] void fail() { std::abort(); }

base::Context bg() { return base::Context::Background(); }

// Nothing is downloaded or deleted: only Store runs, inline.
class FuzzPort final : public history::Port {
 public:
  explicit FuzzPort(std::shared_ptr<corvane::Device> d) : device_(std::move(d)) {}
  std::shared_ptr<corvane::Logger> log() override { return corvane::noopLogger(); }
  base::Timers& timers() override { return timers_; }
  std::shared_ptr<corvane::Device> device() override { return device_; }
  base::Context backgroundContext() override { return bg(); }
  base::Result<base::Bytes> download(const base::Context&,
                                     const corvane::proto::HistorySyncNotification&) override {
    fail();
  }
  base::Status deleteMedia(const base::Context&, const corvane::proto::HistorySyncNotification&,
                           const std::string&) override {
    fail();
  }
  void dispatchEvent(const corvane::Event&) override { fail(); }

 private:
  std::shared_ptr<corvane::Device> device_;
  base::testing::FakeTimers timers_;
};

struct World {
  corvane::testing::DeviceDir dir;
  std::shared_ptr<corvane::Device> device;
  std::unique_ptr<FuzzPort> port;
  std::unique_ptr<history::Syncer> syncer;

  World() {
    auto db = corvane::testing::DeviceDB::Open(
        dir, corvane::JID{.User = "213550000001", .Device = 7, .Server = "s.whatsapp.net"});
    if (!db) fail();
    device = db->device;
    port = std::make_unique<FuzzPort>(device);
    syncer = std::make_unique<history::Syncer>(*port);
  }
};

World& world() {
  static World* w = new World();  // lives for the process: the database is reused
  return *w;
}

base::Bytes deflated(const std::uint8_t* data, std::size_t size) {
  uLongf out = compressBound(size);
  base::Bytes z(out);
  if (compress(z.data(), &out, data, size) != Z_OK) fail();
  z.resize(out);
  return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const base::Bytes blob = (data[0] & kModeRecord) != 0 ? deflated(data + 1, size - 1)
                                                        : base::Bytes(data + 1, data + size);
  auto chunk = history::DecodeChunk(blob, kFuzzInflateLimit);
  if (!chunk) {
    const std::string& text = chunk.error().text();
    if (!text.starts_with("failed to prepare to decompress: ") &&
        !text.starts_with("failed to decompress: ") && !text.starts_with("failed to unmarshal: ")) {
      fail();
    }
    return 0;
  }
  if (!(*chunk)->IsInitialized()) fail();
  w.syncer->Store(bg(), **chunk);
  return 0;
}
