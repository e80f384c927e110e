// libFuzzer target for the end-to-end message protobuf: whatever parses is unwrapped as the
// receiver does, and serialises to bytes that parse again and serialise to the same bytes (the
// lite runtime keeps unknown fields, so nothing a newer sender put in is lost on the way).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/message/receiver.h"
#include "corvane/proto/e2e.pb.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = std::make_shared<corvane::proto::Message>();
  if (!msg->ParseFromArray(data, static_cast<int>(size))) return 0;

  corvane::events::Message evt{.RawMessage = msg};
  corvane::message::Unwrap(evt);
  if (evt.Message == nullptr) fail();
  if (evt.IsViewOnceV2Extension && !evt.IsViewOnceV2) fail();
  if (evt.IsViewOnceV2 && !evt.IsViewOnce) fail();
  if (evt.Message != evt.RawMessage) {
    // Something was unwrapped: a wrapper flag or the phone's copy says which.
    if (!evt.IsBotInvoke && !evt.IsEphemeral && !evt.IsViewOnce && !evt.IsLottieSticker &&
        !evt.IsDocumentWithCaption && !evt.IsEdit && !evt.Info.DeviceSentMeta) {
      fail();
    }
    // The unwrapped copy keeps the outer context info when it has none of its own.
    if (msg->has_messagecontextinfo() && !evt.Message->has_messagecontextinfo()) fail();
  }
  (void)evt.Message->ByteSizeLong();

  std::string first;
  if (!msg->SerializeToString(&first)) fail();
  corvane::proto::Message again;
  if (!again.ParseFromString(first)) fail();
  std::string second;
  if (!again.SerializeToString(&second)) fail();
  if (first != second) fail();
  return 0;
}
