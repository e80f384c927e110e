// The queue, its worker, and fetching and decoding a chunk.
#include "corvane/history/history.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <zlib.h>

#include "base/bytes.h"
#include "base/wait.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"

namespace corvane::history {

const base::Error kErrChunkTooLarge =
    base::Error::Sentinel("history sync chunk inflates beyond the limit");

namespace {

base::Error decompressError(const base::Error& cause) {
  return base::Wrapf(cause, "failed to decompress: {}", cause);
}

}  // namespace

base::Result<base::Bytes> Inflate(std::span<const std::uint8_t> compressed, std::size_t limit) {
  // zlib's own header check (the stream starts with a CMF/FLG pair whose value is a multiple of
  // 31, method 8) tells a wrong format apart from a corrupt stream.
  if (compressed.size() < 2 || (compressed[0] & 0x0f) != 8 ||
      ((compressed[0] << 8) | compressed[1]) % 31 != 0) {
    return base::Fail(base::Errorf("failed to prepare to decompress: {}", "zlib: invalid header"));
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return base::Fail(base::Errorf("failed to prepare to decompress: {}", "zlib: out of memory"));
  }
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  base::Bytes out;
  constexpr std::size_t kStep = 64 * 1024;
  std::size_t offset = 0;
  for (;;) {
    // One byte of room past the limit tells a chunk that fits exactly from one that does not.
    if (zs.total_out > limit) return base::Fail(decompressError(kErrChunkTooLarge));
    if (out.size() == zs.total_out) out.resize(std::min(out.size() + kStep, limit + 1));
    const std::size_t feed = std::min<std::size_t>(compressed.size() - offset, 1u << 30);
    zs.next_in = const_cast<Bytef*>(compressed.data() + offset);
    zs.avail_in = static_cast<uInt>(feed);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    offset += feed - zs.avail_in;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_OK || (ret == Z_BUF_ERROR && zs.avail_out == 0)) continue;
    if (ret == Z_BUF_ERROR) return base::Fail(decompressError(base::Error("unexpected EOF")));
    return base::Fail(decompressError(
        base::Errorf("zlib: {}", zs.msg != nullptr ? zs.msg : "corrupt input")));
  }
  if (zs.total_out > limit) return base::Fail(decompressError(kErrChunkTooLarge));
  out.resize(zs.total_out);
  return out;
}

base::Result<std::shared_ptr<proto::HistorySync>> DecodeChunk(
    std::span<const std::uint8_t> compressed, std::size_t limit) {
  auto raw = Inflate(compressed, limit);
  if (!raw) return base::Fail(raw.error());
  auto chunk = std::make_shared<proto::HistorySync>();
  // Parsed partially and checked after, so that a missing required field is an error value
  // here rather than a line the protobuf library writes to standard error.
  if (!chunk->ParsePartialFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return base::Fail(base::Errorf("failed to unmarshal: {}", "not a history sync record"));
  }
  if (!chunk->IsInitialized()) {
    return base::Fail(base::Errorf("failed to unmarshal: {}", "a required field is missing"));
  }
  return chunk;
}

Syncer::Syncer(Port& port)
    : port_(port), log_(port.log()), closing_(base::Context::WithCancel(port.backgroundContext())) {}

Syncer::~Syncer() { Close(); }

void Syncer::Close() {
  closing_.second();
  queue_.close();
  tasks_.stop();
}

bool Syncer::Queue(const proto::HistorySyncNotification& n) {
  if (!queue_.send(std::make_shared<const proto::HistorySyncNotification>(n), ctx_)) {
    return false;
  }
  if (!running_.exchange(true)) startWorker();
  return true;
}

void Syncer::startWorker() {
  if (!tasks_.spawn([this] { worker(); })) running_.store(false);
}

void Syncer::worker() {
  try {
    serve();
  } catch (const std::exception& e) {
    log_->Errorf("History sync handler panicked: {}\n{}", e.what(), "(no stack)");
  } catch (...) {
    log_->Errorf("History sync handler panicked: {}\n{}", "unknown exception", "(no stack)");
  }
  running_.store(false);
  // A notification queued while this worker was deciding to end found it still running and
  // started none.
  if (queue_.size() > 0 && !ctx_.done() && !running_.exchange(true)) {
    log_->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    startWorker();
  }
}

void Syncer::serve() {
  for (;;) {
    std::optional<std::shared_ptr<const proto::HistorySyncNotification>> n;
    {
      // The idle time counts from the end of the last notification's handling.
      auto idle = port_.timers().after(kIdleTimeout);
      if (base::select({&queue_, idle.get(), ctx_.waitable()}) != 0) return;
      n = queue_.try_recv();
    }
    if (!n) {
      if (queue_.closed()) return;
      continue;
    }
    handle(**n);
  }
}

void Syncer::handle(const proto::HistorySyncNotification& n) {
  // The blob is deleted with the nonce that was stored before it arrived: the chunk's own
  // nonce, if it carries one, is stored by a task that may or may not have run by then.
  const std::string nonce = companionNonce();
  auto chunk = DownloadAndProcess(ctx_, n);
  if (!chunk) {
    log_->Errorf("Failed to download history sync: {}", chunk.error());
    return;
  }
  port_.dispatchEvent(events::HistorySync{
      .Data = *chunk, .Notification = std::make_shared<proto::HistorySyncNotification>(n)});
  if (auto st = port_.deleteMedia(ctx_, n, nonce); !st) {
    log_->Errorf("Failed to delete history sync media from server: {}", st.error());
  }
}

base::Result<std::shared_ptr<proto::HistorySync>> Syncer::DownloadAndProcess(
    const base::Context& ctx, const proto::HistorySyncNotification& n) {
  base::Bytes downloaded;
  std::span<const std::uint8_t> compressed;
  if (!n.initialhistbootstrapinlinepayload().empty()) {
    compressed = base::asBytes(n.initialhistbootstrapinlinepayload());
  } else {
    auto got = port_.download(ctx, n);
    if (!got) return base::Fail(base::Wrapf(got.error(), "failed to download: {}", got.error()));
    downloaded = std::move(*got);
    compressed = downloaded;
  }
  auto chunk = DecodeChunk(compressed);
  if (!chunk) return base::Fail(chunk.error());
  log_->Debugf("Received history sync (type {}, chunk {}, progress {})",
               proto::HistorySync_HistorySyncType_Name((*chunk)->synctype()),
               (*chunk)->chunkorder(), (*chunk)->progress());
  // Storing is not cancelled with the caller's context: a chunk once fetched is kept whole.
  std::shared_ptr<const proto::HistorySync> stored = *chunk;
  if (!tasks_.spawn([this, stored] { Store(port_.backgroundContext(), *stored); })) {
    log_->Warnf("Not storing history sync chunk {}: the client is closing", stored->chunkorder());
  }
  return chunk;
}

}  // namespace corvane::history
