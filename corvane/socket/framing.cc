/*
 * Turns payloads into length-prefixed frames and cuts an incoming byte stream back into payloads.
 * On the way out, the writer builds and sends each frame under one lock, which also guards the
 * one-time header. On the way in, Feed loops over a message and carries what is unfinished to the
 * next call: either the body of a started frame or one or two bytes of a length prefix, never
 * both.
 */
#include "corvane/socket/framing.h"

#include <algorithm>
#include <utility>

#include "corvane/socket/constants.h"

namespace corvane::socket {

namespace {

constexpr std::size_t kReserveLimit = std::size_t{1} << 20;

constexpr std::string_view kPartialHeaderWarning =
    "Received partial header (report if this happens often)";

}  // namespace

base::Result<base::Bytes> EncodeFrame(std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> payload) {
  // A length of 2^24 would need a fourth byte and go out as 00 00 00, so the largest payload is
  // 16777215 bytes, sent as ff ff ff.
  if (payload.size() >= kFrameMaxSize) {
    return base::Fail(base::Wrapf(kErrFrameTooLarge, "{} (got {} bytes, max {} bytes)",
                                  kErrFrameTooLarge, payload.size(), kFrameMaxSize));
  }
  base::Bytes out;
  out.reserve(header.size() + kFrameLengthSize + payload.size());
  out.insert(out.end(), header.begin(), header.end());
  const auto n = payload.size();
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FrameWriter::FrameWriter(BinarySender& sender, base::Bytes header)
    : sender_(sender), header_(std::move(header)) {}

base::Status FrameWriter::SendFrame(const base::Context& ctx,
                                    std::span<const std::uint8_t> payload) {
  base::MutexLock lock(mu_);
  // A refused payload returns before the clear below, so the header stays for the next frame; once
  // a send is tried it is gone.
  auto frame = EncodeFrame(header_, payload);
  if (!frame) return base::Fail(frame.error());
  header_.clear();
  return sender_.SendBinary(ctx, std::move(*frame));
}

FrameAssembler::FrameAssembler(Warn warn) : warn_(std::move(warn)) {}

void FrameAssembler::Reset() {
  inFrame_ = false;
  incomingLength_ = 0;
  incoming_.clear();
  partialHeader_.clear();
}

std::vector<base::Bytes> FrameAssembler::Feed(std::span<const std::uint8_t> data) {
  std::vector<base::Bytes> frames;
  // A length prefix split across messages is joined with the new bytes first.
  base::Bytes joined;
  if (!partialHeader_.empty()) {
    joined = std::move(partialHeader_);
    partialHeader_.clear();
    joined.insert(joined.end(), data.begin(), data.end());
    // data views joined for the rest of the call, which is why joined is declared outside this
    // block.
    data = joined;
  }
  while (!data.empty()) {
    if (inFrame_) {
      const std::size_t missing = incomingLength_ - incoming_.size();
      const std::size_t take = std::min(missing, data.size());
      incoming_.insert(incoming_.end(), data.begin(),
                       data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (incoming_.size() < incomingLength_) break;
      frames.push_back(std::move(incoming_));
      Reset();
      continue;
    }
    if (data.size() < kFrameLengthSize) {
      partialHeader_.assign(data.begin(), data.end());
      if (warn_) warn_(kPartialHeaderWarning);
      break;
    }
    // A 70000-byte frame arrives with the prefix 01 11 70: 65536 + 4352 + 112.
    const std::size_t length = (std::size_t{data[0]} << 16) | (std::size_t{data[1]} << 8) |
                               std::size_t{data[2]};
    data = data.subspan(kFrameLengthSize);
    // A zero length passes this test even with no bytes left, so an empty frame comes out at once
    // and inFrame_ is never set with nothing missing.
    if (data.size() >= length) {
      frames.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
      data = data.subspan(length);
      continue;
    }
    inFrame_ = true;
    incomingLength_ = length;
    // The length is the peer's word: reserve for it only up to a point, so that a stream of
    // frames that announce 16 MiB and never arrive does not allocate 16 MiB each.
    incoming_.reserve(std::min(length, kReserveLimit));
    incoming_.assign(data.begin(), data.end());
    break;
  }
  return frames;
}

}  // namespace corvane::socket
