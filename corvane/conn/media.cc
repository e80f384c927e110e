// The client's media operations: the records of the message schema turned into the fields a
// download needs, and the media layer's operations.
#include "corvane/conn/client.h"
#include "corvane/proto/e2e.pb.h"

namespace corvane {

namespace {

// Works for any record type with these six accessors, which is how five message types share one
// path. Unset protobuf fields come back empty and are passed on as they are, since nothing is
// checked here.
template <class Record>
media::DownloadableMessage downloadable(const Record& r, std::string kind, media::MediaType type) {
  return media::DownloadableMessage{
      .Kind = std::move(kind),
      .Type = std::string(type),
      .DirectPath = r.directpath(),
      .URL = r.url(),
      .MediaKey = base::toBytes(r.mediakey()),
      .FileSHA256 = base::toBytes(r.filesha256()),
      .FileEncSHA256 = base::toBytes(r.fileencsha256()),
  };
}

}  // namespace

// The media layer returns error and response side by side. The error is looked at first, and when
// it is set the response is dropped, so a caller gets one or the other.
base::Result<media::UploadResponse> Client::Upload(const base::Context& ctx,
                                                   std::span<const std::uint8_t> plaintext,
                                                   media::MediaType type) {
  auto up = media_->Upload(ctx, plaintext, type);
  if (up.Error) return base::Fail(*up.Error);
  return std::move(up.Response);
}

// The overloads for message records all end here, so a change made here reaches each of them.
base::Result<base::Bytes> Client::Download(const base::Context& ctx,
                                           const media::DownloadableMessage& msg,
                                           media::DownloadOptions options) {
  return media_->Download(ctx, msg, options);
}

// The kind names the record while the type selects the media class; the two are chosen separately.
// The converted message is a temporary that lives until the inner call returns.
base::Result<base::Bytes> Client::Download(const base::Context& ctx,
                                           const proto::ImageMessage& msg,
                                           media::DownloadOptions options) {
  return Download(ctx, downloadable(msg, "ImageMessage", media::MediaImage), options);
}
base::Result<base::Bytes> Client::Download(const base::Context& ctx,
                                           const proto::AudioMessage& msg,
                                           media::DownloadOptions options) {
  return Download(ctx, downloadable(msg, "AudioMessage", media::MediaAudio), options);
}
base::Result<base::Bytes> Client::Download(const base::Context& ctx,
                                           const proto::VideoMessage& msg,
                                           media::DownloadOptions options) {
  return Download(ctx, downloadable(msg, "VideoMessage", media::MediaVideo), options);
}
base::Result<base::Bytes> Client::Download(const base::Context& ctx,
                                           const proto::DocumentMessage& msg,
                                           media::DownloadOptions options) {
  return Download(ctx, downloadable(msg, "DocumentMessage", media::MediaDocument), options);
}
// Stickers use the image media type but keep their own kind, so the two stay distinguishable.
base::Result<base::Bytes> Client::Download(const base::Context& ctx,
                                           const proto::StickerMessage& msg,
                                           media::DownloadOptions options) {
  return Download(ctx, downloadable(msg, "StickerMessage", media::MediaImage), options);
}

// For callers that have the path, hashes and key but no message record. It goes straight to the
// media layer without the conversion above, so the caller must supply a type and category that fit
// the file. The spans are views, and their data must stay alive during the call.
base::Result<base::Bytes> Client::DownloadMediaWithPath(
    const base::Context& ctx, const std::string& directPath,
    std::span<const std::uint8_t> fileEncSHA256, std::span<const std::uint8_t> fileSHA256,
    std::span<const std::uint8_t> mediaKey, media::MediaType type, std::string_view category,
    media::DownloadOptions options) {
  return media_->DownloadMediaWithPath(ctx, directPath, fileEncSHA256, fileSHA256, mediaKey, type,
                                       category, options);
}

}  // namespace corvane
