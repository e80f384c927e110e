// Media transfer: photos, voice notes, videos and files travel outside the messages, encrypted
// (crypto.h) on the service's media hosts. Upload encrypts with a fresh media key and posts the
// file to the first media host; Download fetches a file by the direct path a message carries,
// trying the hosts in the server's order with a few retries each, and checks and decrypts it.
// The hosts and the upload token come from the media-connection query, cached until its TTL
// runs out.
//
// Both run on the caller's task and hold the whole file in memory; a download can be bounded
// (DownloadOptions::MaxSize) so that a huge answer is never held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/timers.h"
#include "corvane/iq/requester.h"
#include "corvane/log.h"
#include "corvane/media/crypto.h"

namespace corvane::proto {
class ImageMessage;
class AudioMessage;
class VideoMessage;
class DocumentMessage;
class StickerMessage;
}  // namespace corvane::proto

namespace corvane::media {

// ---- error values ----
extern const base::Error kErrNoURLPresent;            // "no url present"
extern const base::Error kErrFileTooShort;            // "file too short"
extern const base::Error kErrInvalidMediaHMAC;        // "invalid media hmac"
extern const base::Error kErrInvalidMediaEncSHA256;   // "hash of media ciphertext doesn't match"
extern const base::Error kErrInvalidMediaSHA256;      // "hash of media plaintext doesn't match"
extern const base::Error kErrInvalidMediaUnencSHA256; // "hash of unencrypted media doesn't match"
extern const base::Error kErrUnknownMediaType;        // "unknown media type"
// The media connection lists no host to upload to or download from.
extern const base::Error kErrNoMediaHosts;            // "no media hosts available"
// The file on the host is larger than the download's MaxSize; no host is tried after it.
extern const base::Error kErrMediaTooLarge;           // "media file exceeds the download limit"

// A media host answered a download with a status other than 200. Two are equal when their
// status codes are.
struct DownloadHTTPError {
  int StatusCode = 0;
  std::shared_ptr<const base::HTTPResponse> Response;

  std::string text() const;
  friend bool operator==(const DownloadHTTPError& a, const DownloadHTTPError& b) {
    return a.StatusCode == b.StatusCode;
  }
};

struct MediaConnHost {
  std::string Hostname;
};

struct MediaConn {
  std::string Auth;  // the upload token; a secret, never logged
  std::int64_t AuthTTL = 0;
  std::int64_t TTL = 0;  // seconds from FetchedAt
  std::int64_t MaxBuckets = 0;
  base::Time FetchedAt;
  std::vector<MediaConnHost> Hosts;

  // FetchedAt + TTL; a TTL beyond any sensible range is clamped so the sum cannot overflow.
  base::Time Expiry() const;
};

struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;

  base::Bytes MediaKey;
  base::Bytes FileEncSHA256;
  base::Bytes FileSHA256;
  std::uint64_t FileLength = 0;
  base::Bytes StreamingSidecar;  // videos only
};

// What Upload produced: the response filled in as far as the upload went, and the error that
// stopped it, if any.
struct UploadResult {
  UploadResponse Response;
  std::optional<base::Error> Error;
};

// The fields of a media record a download needs, with the record's media type. Fill it from the
// record (the client's overloads do); `Kind` names the record for the unknown-type error.
struct DownloadableMessage {
  std::string Kind;      // e.g. "ImageMessage"
  std::string Type;      // a MediaType; empty: the record kind has none
  std::string DirectPath;
  std::string URL;       // informational: a URL alone is never downloaded
  base::Bytes MediaKey;
  base::Bytes FileSHA256;
  base::Bytes FileEncSHA256;  // empty: the file is not encrypted
};

// The download fields of a message's media record (a sticker downloads as an image).
DownloadableMessage Downloadable(const proto::ImageMessage& msg);
DownloadableMessage Downloadable(const proto::AudioMessage& msg);
DownloadableMessage Downloadable(const proto::VideoMessage& msg);
DownloadableMessage Downloadable(const proto::DocumentMessage& msg);
DownloadableMessage Downloadable(const proto::StickerMessage& msg);

// Where a file the service stored sits, for deleting it.
struct DeletableMedia {
  std::string DirectPath;
  base::Bytes FileEncSHA256;
  std::string EncHandle;  // empty: none
};

struct DownloadOptions {
  // Largest file accepted (the encrypted file, MAC included); a bigger answer is abandoned as
  // soon as this much has arrived.
  std::size_t MaxSize = base::kNoBodyLimit;
};

// Attempts per host for a download whose failure may heal (network errors, 429, 502-504).
inline constexpr int kDownloadAttempts = 5;
// The upload answer is a short JSON object; anything longer is not read.
inline constexpr std::size_t kMaxUploadReply = 1 << 20;

// What the media layer needs of the client: iq requests, the log, the timers of the retry
// waits, and the settings of the media servers' requests.
class ClientPort : public Requester {
 public:
  virtual std::shared_ptr<Logger> log() = 0;
  virtual base::Timers& timers() = 0;
  // The origin of the web client, sent as Origin (and, with "/", Referer).
  virtual std::string origin() = 0;
  // The User-Agent of media requests; empty: none is sent.
  virtual std::string userAgent() = 0;
  // The certificate authorities (PEM) alone trusted for the media hosts; empty: the system's.
  virtual std::string trustedCAPEM() = 0;
};

class Manager {
 public:
  // `client` must outlive the manager.
  explicit Manager(ClientPort& client);

  // Encrypts `plaintext` with a fresh media key and uploads it to the first media host. On
  // failure the result still carries the keys and hashes computed so far. Errors: "failed to
  // encrypt file: …", "failed to refresh media connections: …", kErrNoMediaHosts, "failed to
  // execute request: …", "upload failed with status code N", "failed to parse upload
  // response: …"; kErrUnknownMediaType for a type without a category (nothing is sent).
  UploadResult Upload(const base::Context& ctx, std::span<const std::uint8_t> plaintext,
                      MediaType type);

  // Downloads and checks the media a record describes: kErrUnknownMediaType (with the kind)
  // when the record has no media type, kErrNoURLPresent without a direct path, else what
  // DownloadMediaWithPath returns. The file counts as encrypted when FileEncSHA256 is set.
  base::Result<base::Bytes> Download(const base::Context& ctx, const DownloadableMessage& msg,
                                     DownloadOptions options = {});

  // Downloads `directPath` from the media hosts in order. An empty `category` is looked up from
  // `type`; an empty `fileEncSHA256` downloads an unencrypted file. A missing plaintext hash
  // fails the check (kErrInvalidMediaSHA256). The host loop ends at once on a plaintext-hash
  // mismatch, a 403, 404 or 410 (DownloadHTTPError), kErrMediaTooLarge or the end of `ctx`;
  // other failures move on to the next host, and the last host's failure is returned as
  // "failed to download media from last host: …".
  base::Result<base::Bytes> DownloadMediaWithPath(const base::Context& ctx,
                                                  const std::string& directPath,
                                                  std::span<const std::uint8_t> fileEncSHA256,
                                                  std::span<const std::uint8_t> fileSHA256,
                                                  std::span<const std::uint8_t> mediaKey,
                                                  MediaType type, std::string_view category,
                                                  DownloadOptions options = {});

  // Deletes a stored file from the first media host: one DELETE of /mms/<category>/<token>,
  // the token being FileEncSHA256 in URL-safe Base64, with the token, the direct path (up to its
  // "?", URL-safe Base64 without padding), the media connection's auth and the handle as query.
  // `companionSecret` goes along as the Companion_User_Secret header when it and the handle are
  // both present. Nothing is done without a direct path. Errors: kErrUnknownMediaType, "failed
  // to refresh media connections: …", kErrNoMediaHosts, "failed to execute request: …", "media
  // delete failed with status code N" for a status outside 200-299.
  base::Status DeleteMedia(const base::Context& ctx, const DeletableMedia& media, MediaType type,
                           std::string_view companionSecret);

  // The cached media connection, queried anew when there is none, it expired, or `force`. The
  // lock is held across the query, so concurrent callers share one query; a failed query
  // leaves nothing cached.
  base::Result<MediaConn> RefreshMediaConn(const base::Context& ctx, bool force = false);

 private:
  base::Result<MediaConn> queryMediaConn(const base::Context& ctx);
  base::Result<base::Bytes> downloadAndDecrypt(const base::Context& ctx,
                                               const base::HTTPClient& http,
                                               const std::string& url,
                                               std::span<const std::uint8_t> fileEncSHA256,
                                               std::span<const std::uint8_t> fileSHA256,
                                               std::span<const std::uint8_t> mediaKey,
                                               MediaType type, const DownloadOptions& options);
  base::Result<base::Bytes> downloadWithRetries(const base::Context& ctx,
                                                const base::HTTPClient& http,
                                                const std::string& url,
                                                const DownloadOptions& options);
  base::HTTPHeaders requestHeaders();
  // The HTTP client of the media hosts, kept so that uploads and downloads reuse its
  // connections; made anew when the port's trusted authorities change.
  base::HTTPClient http() EXCLUDES(httpMu_);

  ClientPort& client_;
  base::Mutex mu_;
  std::optional<MediaConn> conn_ GUARDED_BY(mu_);
  base::Mutex httpMu_;  // never held across a request: callers get a copy sharing connections
  std::optional<base::HTTPClient> http_ GUARDED_BY(httpMu_);
  std::string httpCAPEM_ GUARDED_BY(httpMu_);  // what http_ trusts
};

}  // namespace corvane::media
