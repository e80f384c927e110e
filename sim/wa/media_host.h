// The stand-in's media servers: HTTPS on 127.0.0.1 (two hosts, each on its own port, sharing one
// store), with a certificate of the stand-in's own authority. Uploads are
// POST /mms/<category>/<token>?auth=<auth>&token=<token>: the auth must be one the service issued,
// the token the URL-safe Base64 (with padding) of the body's SHA-256 both in the path and in the
// query, Origin the configured origin, Referer the origin and "/", Content-Length the body's
// length. The answer is JSON {url, direct_path, handle, object_id}. Downloads are
// GET <direct_path>&hash=<token>&mms-type=<category>&__wa-mms= and serve the stored body when the
// hash is its own. Deletes are
// DELETE /mms/<category>/<token>?token=<token>&d_md=<path>&auth=<auth>[&e_handle=<handle>], <path>
// the URL-safe Base64 (without padding) of the direct path up to its "?", with the download's
// Origin and Referer and, for a blob stored with an encrypted handle and a companion secret, the
// header "Companion_User_Secret"; a delete that passes every check removes the file. Tests switch
// faults on per download, upload or delete and read every request.
//
// Each connection is served on a thread of its own; the host joins them all when destroyed.
// Safe for use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim::wa {

inline constexpr int kMediaHostCount = 2;

struct MediaHostOptions {
  std::string origin = "https://web.whatsapp.com";
  std::string certPEM;  // the server certificate (127.0.0.1), signed by the stand-in's authority
  std::string keyPEM;
};

// What a download (or an upload) meets instead of the right answer.
enum class MediaFault {
  kNone,
  kRateLimited,     // 429 with Retry-After: 0
  kBadGateway,      // 502
  kUnavailable,     // 503
  kGatewayTimeout,  // 504
  kForbidden,       // 403
  kNotFound,        // 404
  kGone,            // 410
  kServerError,     // 500
  kResetMidBody,    // 200 announcing the whole body, half of it, then a TCP reset
  kAlteredBody,     // the body with its first byte flipped
  kAlteredMac,      // the body with its last 10 bytes (the MAC) flipped
  kTooShort,        // only the first 10 bytes of the body
  kBadJSON,         // uploads: 200 with a body that is no JSON
};
// The HTTP status a fault answers with (200 for the body faults).
int MediaFaultStatus(MediaFault fault);

// One fault switch: which requests it hits and how often.
struct MediaFaultRule {
  MediaFault fault = MediaFault::kNone;
  int times = 1;                 // requests it hits; -1: until cleared
  std::string directPath;        // downloads only: this media (its direct path); empty: any
  std::optional<int> host;       // this host (index into Hostnames()); none: any
  // Downloads only: the answer (the right one under kNone) waits this long first, or until the
  // host ends. The request is recorded once it is answered.
  std::chrono::milliseconds hold{0};
};

// One upload as the host saw it.
struct UploadRecord {
  int host = 0;
  std::string target;
  std::string category;
  std::string pathToken;
  std::string queryAuth;
  std::string queryToken;
  std::string origin, referer;
  std::optional<std::uint64_t> contentLength;
  base::Bytes body;
  int status = 0;
  MediaFault fault = MediaFault::kNone;
  std::vector<std::string> problems;  // why it was refused; empty when it was taken
  std::string directPath;             // of the stored file; empty when nothing was stored
};

// One download request as the host saw it.
struct DownloadRecord {
  int host = 0;
  std::string target;
  std::string directPath;  // the part of the target the upload answered with
  std::string hash;
  std::string mmsType;
  bool waMms = false;      // `__wa-mms` was there
  std::string origin, referer;
  int status = 0;
  MediaFault fault = MediaFault::kNone;
  std::vector<std::string> problems;  // what was wrong with the request
};

// One delete request as the host saw it.
struct DeleteRecord {
  int host = 0;
  std::string target;
  std::string category;
  std::string pathToken;
  std::string queryToken;
  std::string dMd;                              // as sent (still encoded)
  std::string auth;
  std::optional<std::string> eHandle;           // absent when the query had none
  std::optional<std::string> companionSecret;   // the header, when sent
  std::string origin, referer;
  int status = 0;
  MediaFault fault = MediaFault::kNone;
  std::vector<std::string> problems;  // what was wrong; empty when the file was removed
  std::string directPath;             // of the file it named, when there was one
  bool removed = false;
};

// What a delete of a stored blob must carry besides its path: the encrypted handle the phone
// gave the blob (empty: none, so no `e_handle` may come) and the companion secret the device
// must send along with it (none: the header must not come).
struct BlobKeys {
  std::string encHandle;
  std::optional<std::string> companionSecret;
};

// A stored file, as the upload answer names it.
struct StoredMedia {
  std::string url;
  std::string directPath;
  std::string handle;
  std::string objectId;
};

class MediaHost {
 public:
  // Listens on kMediaHostCount free ports of 127.0.0.1 with TLS.
  static base::Result<std::unique_ptr<MediaHost>> Start(MediaHostOptions options);
  // Stops listening, ends every connection and joins their threads.
  virtual ~MediaHost() = default;

  // "127.0.0.1:PORT" of each host, in order.
  virtual std::vector<std::string> Hostnames() const = 0;
  virtual const std::string& origin() const = 0;

  // A new upload auth, valid from now on.
  virtual std::string IssueAuth() = 0;
  // Stores an encrypted file as an accepted upload would (not recorded as an upload): what a
  // contact's device does when it sends media.
  virtual StoredMedia Store(std::string_view category, base::Bytes file) = 0;
  // The same, for a blob the phone puts there for its devices, deletable with `keys`.
  virtual StoredMedia StoreBlob(std::string_view category, base::Bytes file, BlobKeys keys) = 0;
  // The stored file of a direct path (with or without its query), if any.
  virtual std::optional<base::Bytes> Stored(std::string_view directPath) const = 0;

  // Switches; rules are tried in the order given, each request meets at most one.
  virtual void FailDownloads(MediaFaultRule rule) = 0;
  virtual void FailUploads(MediaFaultRule rule) = 0;
  // Status faults only (the body faults answer as kNone); `directPath` names the blob.
  virtual void FailDeletes(MediaFaultRule rule) = 0;
  virtual void ClearFaults() = 0;

  virtual std::vector<UploadRecord> Uploads() const = 0;
  virtual std::vector<DownloadRecord> Downloads() const = 0;
  virtual std::vector<DeleteRecord> Deletes() const = 0;
  virtual bool WaitDeletes(const std::function<bool(const std::vector<DeleteRecord>&)>& pred,
                           std::chrono::nanoseconds timeout) const = 0;
  virtual bool WaitUploads(const std::function<bool(const std::vector<UploadRecord>&)>& pred,
                           std::chrono::nanoseconds timeout) const = 0;
  virtual bool WaitDownloads(const std::function<bool(const std::vector<DownloadRecord>&)>& pred,
                             std::chrono::nanoseconds timeout) const = 0;
};

}  // namespace velkor::sim::wa
