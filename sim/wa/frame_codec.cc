#include "sim/wa/frame_codec.h"

#include <algorithm>

namespace velkor::sim::wa {

const base::Error kErrFrameTooLarge = base::Error::Sentinel("frame: payload too large");

namespace {

// The announced length is the peer's word: room is reserved for at most this much ahead of the
// bytes, so that a peer announcing 16 MiB and sending nothing does not cost 16 MiB.
constexpr std::size_t kReserveAhead = std::size_t{1} << 20;

std::size_t announcedLength(const std::array<std::uint8_t, kFrameLengthSize>& prefix) {
  return std::size_t{prefix[0]} << 16 | std::size_t{prefix[1]} << 8 | std::size_t{prefix[2]};
}

}  // namespace

base::Status AppendFrame(base::Bytes& out, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) {
    return base::Fail(base::Wrapf(kErrFrameTooLarge, "{} ({} bytes, at most {})", kErrFrameTooLarge,
                                  payload.size(), kMaxFramePayload));
  }
  const std::size_t n = payload.size();
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

std::vector<base::Bytes> FrameReader::Feed(std::span<const std::uint8_t> data) {
  std::vector<base::Bytes> frames;
  while (!data.empty()) {
    if (prefixSize_ < kFrameLengthSize) {
      const std::size_t take = std::min(kFrameLengthSize - prefixSize_, data.size());
      std::copy_n(data.begin(), take, prefix_.begin() + static_cast<std::ptrdiff_t>(prefixSize_));
      prefixSize_ += take;
      data = data.subspan(take);
      if (prefixSize_ < kFrameLengthSize) break;
      length_ = announcedLength(prefix_);
      payload_.reserve(std::min(length_, kReserveAhead));
    }
    // A zero-length frame completes here even when `data` has just run out.
    const std::size_t take = std::min(length_ - payload_.size(), data.size());
    payload_.insert(payload_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (payload_.size() < length_) break;
    frames.push_back(std::move(payload_));
    payload_ = {};
    prefixSize_ = 0;
  }
  return frames;
}

}  // namespace velkor::sim::wa
