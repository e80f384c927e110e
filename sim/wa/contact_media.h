// Media as the stand-in's peers handle it: a contact encrypts a file with its own media code,
// puts it on the media host (in-process, as an accepted upload) and gets the media record of the
// message that carries it; and, for a record the client sent, the receiving device fetches the
// file from the host and checks and decrypts it. Pure logic over a MediaHost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/proto/e2e.pb.h"
#include "sim/wa/media_crypto.h"
#include "sim/wa/media_host.h"

namespace velkor::sim::wa {

extern const base::Error kErrMediaNoPath;     // "media record without directPath"
extern const base::Error kErrMediaNotStored;  // "media not on the host"

// What a contact sends; the media type follows from `kind`.
enum class MediaKind { kImage, kVoiceNote, kAudio, kVideo, kDocument };

struct MediaContent {
  MediaKind kind = MediaKind::kImage;
  base::Bytes bytes;
  std::string caption;   // image, video, document
  std::string mimetype;  // empty: image/jpeg, audio/ogg; codecs=opus, video/mp4, application/pdf
  std::string fileName;  // document
  std::uint32_t seconds = 0;  // audio, video
};

const MediaType& MediaTypeOf(MediaKind kind);

// Encrypts and stores the file; the Message holds the matching media record (url, directPath,
// mediaKey, fileSHA256, fileEncSHA256, fileLength, mimetype, caption, mediaKeyTimestamp).
base::Result<corvane::proto::Message> UploadContactMedia(MediaHost& host,
                                                         const MediaContent& content);

// The plaintext of a media record the client sent, as the receiving device gets it from the
// host: kErrMediaNoPath, kErrMediaNotStored, or the decryption's errors (media_crypto.h).
base::Result<base::Bytes> OpenMedia(const MediaHost& host, const corvane::proto::ImageMessage& m);
base::Result<base::Bytes> OpenMedia(const MediaHost& host, const corvane::proto::AudioMessage& m);
base::Result<base::Bytes> OpenMedia(const MediaHost& host, const corvane::proto::VideoMessage& m);
base::Result<base::Bytes> OpenMedia(const MediaHost& host,
                                    const corvane::proto::DocumentMessage& m);

}  // namespace velkor::sim::wa
