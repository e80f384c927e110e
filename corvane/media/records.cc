// The media records of the message schema turned into the fields a download needs.
#include "corvane/media/media.h"
#include "corvane/proto/e2e.pb.h"

namespace corvane::media {
namespace {

template <class Record>
DownloadableMessage downloadable(const Record& r, std::string kind, MediaType type) {
  return DownloadableMessage{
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

DownloadableMessage Downloadable(const proto::ImageMessage& msg) {
  return downloadable(msg, "ImageMessage", MediaImage);
}
DownloadableMessage Downloadable(const proto::AudioMessage& msg) {
  return downloadable(msg, "AudioMessage", MediaAudio);
}
DownloadableMessage Downloadable(const proto::VideoMessage& msg) {
  return downloadable(msg, "VideoMessage", MediaVideo);
}
DownloadableMessage Downloadable(const proto::DocumentMessage& msg) {
  return downloadable(msg, "DocumentMessage", MediaDocument);
}
DownloadableMessage Downloadable(const proto::StickerMessage& msg) {
  return downloadable(msg, "StickerMessage", MediaImage);
}

}  // namespace corvane::media
