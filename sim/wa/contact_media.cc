#include "sim/wa/contact_media.h"

#include "base/bytes.h"
#include "base/time.h"

namespace velkor::sim::wa {

const base::Error kErrMediaNoPath = base::Error::Sentinel("media record without directPath");
const base::Error kErrMediaNotStored = base::Error::Sentinel("media not on the host");

namespace {

namespace pb = corvane::proto;

// A mimetype given by the caller wins as it stands; the kind decides only when it is empty. The
// return after the switch covers a value outside the enumerators.
std::string mimeOf(const MediaContent& c) {
  if (!c.mimetype.empty()) return c.mimetype;
  switch (c.kind) {
    case MediaKind::kImage: return "image/jpeg";
    case MediaKind::kVoiceNote: return "audio/ogg; codecs=opus";
    case MediaKind::kAudio: return "audio/mpeg";
    case MediaKind::kVideo: return "video/mp4";
    case MediaKind::kDocument: return "application/pdf";
  }
  return "application/octet-stream";
}

// Every media record has the same fields under the same names.
template <class Record>
void fill(Record& r, const EncryptedMedia& e, const StoredMedia& stored, const std::string& mime) {
  r.set_url(stored.url);
  r.set_directpath(stored.directPath);
  r.set_mimetype(mime);
  r.set_mediakey(base::toText(e.mediaKey));
  r.set_filesha256(base::toText(e.fileSHA256));
  r.set_fileencsha256(base::toText(e.fileEncSHA256));
  r.set_filelength(e.fileLength);
  r.set_mediakeytimestamp(base::systemClock().now().unix());
}

template <class Record>
base::Result<base::Bytes> open(const MediaHost& host, const Record& r, const MediaType& type) {
  if (r.directpath().empty()) return base::Fail(kErrMediaNoPath);
  auto file = host.Stored(r.directpath());
  if (!file) return base::Fail(kErrMediaNotStored);
  return DecryptMedia(*file, base::asBytes(r.mediakey()), type, base::asBytes(r.fileencsha256()),
                      base::asBytes(r.filesha256()));
}

}  // namespace

const MediaType& MediaTypeOf(MediaKind kind) {
  switch (kind) {
    case MediaKind::kImage: return kMediaImage;
    case MediaKind::kVoiceNote:
    case MediaKind::kAudio: return kMediaAudio;
    case MediaKind::kVideo: return kMediaVideo;
    case MediaKind::kDocument: return kMediaDocument;
  }
  return kMediaDocument;
}

base::Result<pb::Message> UploadContactMedia(MediaHost& host, const MediaContent& c) {
  const MediaType& type = MediaTypeOf(c.kind);
  auto e = EncryptMedia(c.bytes, type);
  // Encryption comes before storing, so a failure here leaves the host unchanged.
  if (!e) return base::Fail(e.error());
  const StoredMedia stored = host.Store(type.category, e->file);
  const std::string mime = mimeOf(c);
  pb::Message m;
  switch (c.kind) {
    case MediaKind::kImage: {
      auto* r = m.mutable_imagemessage();
      fill(*r, *e, stored, mime);
      if (!c.caption.empty()) r->set_caption(c.caption);
      break;
    }
    case MediaKind::kVoiceNote:
    case MediaKind::kAudio: {
      auto* r = m.mutable_audiomessage();
      fill(*r, *e, stored, mime);
      // Voice notes and other audio share a record class and a media type; once they are in the
      // message, this flag is what tells them apart, so it is written for both.
      r->set_ptt(c.kind == MediaKind::kVoiceNote);
      // Zero means the length is not known, and the field then stays absent.
      if (c.seconds > 0) r->set_seconds(c.seconds);
      break;
    }
    case MediaKind::kVideo: {
      auto* r = m.mutable_videomessage();
      fill(*r, *e, stored, mime);
      if (!c.caption.empty()) r->set_caption(c.caption);
      if (c.seconds > 0) r->set_seconds(c.seconds);
      break;
    }
    case MediaKind::kDocument: {
      auto* r = m.mutable_documentmessage();
      fill(*r, *e, stored, mime);
      if (!c.caption.empty()) r->set_caption(c.caption);
      if (!c.fileName.empty()) r->set_filename(c.fileName);
      break;
    }
  }
  return m;
}

base::Result<base::Bytes> OpenMedia(const MediaHost& host, const pb::ImageMessage& m) {
  return open(host, m, kMediaImage);
}
base::Result<base::Bytes> OpenMedia(const MediaHost& host, const pb::AudioMessage& m) {
  return open(host, m, kMediaAudio);
}
base::Result<base::Bytes> OpenMedia(const MediaHost& host, const pb::VideoMessage& m) {
  return open(host, m, kMediaVideo);
}
base::Result<base::Bytes> OpenMedia(const MediaHost& host, const pb::DocumentMessage& m) {
  return open(host, m, kMediaDocument);
}

}  // namespace velkor::sim::wa
