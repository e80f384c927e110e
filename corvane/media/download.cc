// Download: the host loop, the retries on one host, and the checks of the downloaded file.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string_view>

#include "corvane/media/media.h"
#include "corvane/util/cbcutil.h"
#include "corvane/util/hashutil.h"

namespace corvane::media {

// These values are matched with Is(), which still finds them after the host loop has wrapped them
// in its last-host text.
const base::Error kErrNoURLPresent = base::Error::Sentinel("no url present");
const base::Error kErrFileTooShort = base::Error::Sentinel("file too short");
const base::Error kErrInvalidMediaHMAC = base::Error::Sentinel("invalid media hmac");
const base::Error kErrInvalidMediaEncSHA256 =
    base::Error::Sentinel("hash of media ciphertext doesn't match");
const base::Error kErrInvalidMediaSHA256 =
    base::Error::Sentinel("hash of media plaintext doesn't match");
const base::Error kErrInvalidMediaUnencSHA256 =
    base::Error::Sentinel("hash of unencrypted media doesn't match");
const base::Error kErrUnknownMediaType = base::Error::Sentinel("unknown media type");
const base::Error kErrNoMediaHosts = base::Error::Sentinel("no media hosts available");
const base::Error kErrMediaTooLarge = base::Error::Sentinel("media file exceeds the download limit");

std::string DownloadHTTPError::text() const {
  return fmt::format("download failed with status code {}", StatusCode);
}

base::Time MediaConn::Expiry() const {
  // A hundred 365-day years, 3,153,600,000 seconds, which needs the 64-bit product. A negative TTL
  // becomes 0, so the connection expires as soon as the clock passes FetchedAt.
  constexpr std::int64_t kLongest = 100LL * 365 * 24 * 3600;
  return FetchedAt.add(std::chrono::seconds(std::clamp<std::int64_t>(TTL, 0, kLongest)));
}

namespace {

// The context is asked as well as the error, so that the caller's stop counts even when the
// transfer reports some other failure.
bool ended(const base::Context& ctx, const base::Error& err) {
  return ctx.done() || err.Is(base::kErrCanceled) || err.Is(base::kErrDeadlineExceeded);
}

// The sizes are compared first because this form of std::equal assumes the second range is at
// least as long as the first.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Case-insensitive match of `name` at the front of `s`, consumed on success.
bool eatName(std::string_view& s, std::string_view name) {
  if (s.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
  }
  s.remove_prefix(name.size());
  return true;
}

bool eat(std::string_view& s, std::string_view literal) {
  if (!s.starts_with(literal)) return false;
  s.remove_prefix(literal.size());
  return true;
}

// `min` to `max` decimal digits.
bool eatNumber(std::string_view& s, std::size_t min, std::size_t max, int& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

// A day name, short ("Sun") or long ("Sunday"); the name itself is not checked against the date.
bool eatDayName(std::string_view& s) {
  static constexpr std::string_view kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                               "thursday", "friday", "saturday"};
  for (std::string_view day : kDays) {
    if (eatName(s, day) || eatName(s, day.substr(0, 3))) return true;
  }
  return false;
}

bool eatMonth(std::string_view& s, unsigned& month) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (eatName(s, kMonths[i])) {
      month = i + 1;
      return true;
    }
  }
  return false;
}

bool eatClock(std::string_view& s, int& h, int& m, int& sec) {
  return eatNumber(s, 1, 2, h) && eat(s, ":") && eatNumber(s, 1, 2, m) && eat(s, ":") &&
         eatNumber(s, 1, 2, sec) && h <= 23 && m <= 59 && sec <= 60;
}

// The three date forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" (years 69-99 are 19xx, 00-68 20xx) and asctime's
// "Sun Nov  6 08:49:37 1994". Always UTC.
std::optional<base::Time> parseHTTPDate(std::string_view text) {
  auto instant = [](int y, unsigned mo, int d, int h, int mi, int se) -> std::optional<base::Time> {
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{mo},
                                    std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    return base::Time::FromUnix(days * 86400 + h * 3600 + mi * 60 + se);
  };
  int y = 0, d = 0, h = 0, mi = 0, se = 0;
  unsigned mo = 0;
  std::string_view s = text;
  if (!eatDayName(s)) return std::nullopt;
  if (eat(s, ", ")) {
    std::string_view rest = s;
    if (eatNumber(rest, 1, 2, d) && eat(rest, " ") && eatMonth(rest, mo) && eat(rest, " ") &&
        eatNumber(rest, 4, 4, y) && eat(rest, " ") && eatClock(rest, h, mi, se) &&
        rest == " GMT") {
      return instant(y, mo, d, h, mi, se);
    }
    if (eatNumber(s, 1, 2, d) && eat(s, "-") && eatMonth(s, mo) && eat(s, "-") &&
        eatNumber(s, 2, 2, y) && eat(s, " ") && eatClock(s, h, mi, se) && s == " GMT") {
      return instant(y < 69 ? 2000 + y : 1900 + y, mo, d, h, mi, se);
    }
    return std::nullopt;
  }
  if (eat(s, " ") && eatMonth(s, mo) && eat(s, " ")) {
    eat(s, " ");  // a one-digit day is padded with a space
    if (eatNumber(s, 1, 2, d) && eat(s, " ") && eatClock(s, h, mi, se) && eat(s, " ") &&
        eatNumber(s, 4, 4, y) && s.empty()) {
      return instant(y, mo, d, h, mi, se);
    }
  }
  return std::nullopt;
}

// The wait a Retry-After header asks for: delay seconds or an HTTP date (any of the three forms
// HTTP allows). Nothing when absent or unreadable.
std::optional<base::Duration> retryAfter(const base::HTTPResponse& resp, base::Time now) {
  auto value = resp.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value->size() > 9) return std::nullopt;  // beyond 30 years: not a real request
    return std::chrono::seconds(std::stoll(*value));
  }
  if (auto at = parseHTTPDate(*value)) return *at > now ? at->sub(now) : base::Duration::zero();
  return std::nullopt;
}

}  // namespace

base::Result<base::Bytes> Manager::Download(const base::Context& ctx,
                                            const DownloadableMessage& msg,
                                            DownloadOptions options) {
  std::string_view category = MediaTypeToMMSType(msg.Type);
  // Tested before the path and before any request. The error prefers Kind, so a record without a
  // type reads "unknown media type ContactMessage".
  if (msg.Type.empty() || category.empty()) {
    return base::Fail(base::Error::WrapText(
        kErrUnknownMediaType, fmt::format("{} {}", kErrUnknownMediaType.text(),
                                          msg.Kind.empty() ? msg.Type : msg.Kind)));
  }
  if (msg.DirectPath.empty()) return base::Fail(kErrNoURLPresent);
  // Without a ciphertext hash the file is not encrypted, and the media key means nothing.
  std::span<const std::uint8_t> mediaKey;
  if (!msg.FileEncSHA256.empty()) mediaKey = msg.MediaKey;
  return DownloadMediaWithPath(ctx, msg.DirectPath, msg.FileEncSHA256, msg.FileSHA256, mediaKey,
                               msg.Type, category, options);
}

base::Result<base::Bytes> Manager::DownloadMediaWithPath(
    const base::Context& ctx, const std::string& directPath,
    std::span<const std::uint8_t> fileEncSHA256, std::span<const std::uint8_t> fileSHA256,
    std::span<const std::uint8_t> mediaKey, MediaType type, std::string_view category,
    DownloadOptions options) {
  // A missing plaintext hash stands as 32 zero bytes, which no file matches: the hash is
  // mandatory.
  static const base::Bytes kNoHash(kSHA256Length, 0);
  if (fileSHA256.empty()) fileSHA256 = kNoHash;
  if (!directPath.starts_with('/')) {
    return base::Failf("media download path does not start with slash: {}", directPath);
  }
  // Checked before any host is asked: no answer could make a malformed hash match.
  if (!fileEncSHA256.empty() && fileEncSHA256.size() != kSHA256Length) {
    return base::Failf("invalid checksum length: expected {}, got {}", kSHA256Length,
                       fileEncSHA256.size());
  }
  if (category.empty()) category = MediaTypeToMMSType(type);

  auto mc = RefreshMediaConn(ctx);
  if (!mc) {
    return base::Fail(
        base::Wrapf(mc.error(), "failed to refresh media connections: {}", mc.error()));
  }
  if (mc->Hosts.empty()) return base::Fail(kErrNoMediaHosts);

  const std::string hash = base::base64Encode(fileEncSHA256, base::Base64::kURL);
  const base::HTTPClient http = this->http();
  for (std::size_t i = 0; i < mc->Hosts.size(); ++i) {
    std::string url = fmt::format("https://{}{}&hash={}&mms-type={}&__wa-mms=",
                                  mc->Hosts[i].Hostname, directPath, hash, category);
    auto data = downloadAndDecrypt(ctx, http, url, fileEncSHA256, fileSHA256, mediaKey, type,
                                   options);
    if (data) return data;
    const base::Error& err = data.error();
    const auto* status = err.As<DownloadHTTPError>();
    bool final = err.Is(kErrInvalidMediaSHA256) || err.Is(kErrMediaTooLarge) || ended(ctx, err) ||
                 (status && (status->StatusCode == 403 || status->StatusCode == 404 ||
                             status->StatusCode == 410));
    if (final) return data;
    if (i + 1 == mc->Hosts.size()) {
      return base::Fail(base::Wrapf(err, "failed to download media from last host: {}", err));
    }
    client_.log()->Warnf("Failed to download media: {}, trying with next host...", err);
  }
  return base::Fail(kErrNoMediaHosts);  // not reached: the loop returns on its last host
}

// Fetches the file from one host, then checks from the outside in: length, ciphertext hash, MAC,
// decryption, plaintext hash. Nothing is decrypted until the MAC has matched. A failed check is
// returned without another attempt on this host.
base::Result<base::Bytes> Manager::downloadAndDecrypt(
    const base::Context& ctx, const base::HTTPClient& http, const std::string& url,
    std::span<const std::uint8_t> fileEncSHA256, std::span<const std::uint8_t> fileSHA256,
    std::span<const std::uint8_t> mediaKey, MediaType type, const DownloadOptions& options) {
  auto body = downloadWithRetries(ctx, http, url, options);
  if (!body) return body;

  if (fileEncSHA256.empty()) {
    auto got = hashutil::SHA256({*body});
    if (fileSHA256.size() != kSHA256Length || !sameBytes(got, fileSHA256)) {
      return base::Fail(kErrInvalidMediaUnencSHA256);
    }
    return body;
  }

  // Ten bytes would be a MAC with no ciphertext. The test also keeps the unsigned `size() -
  // kMACLength` below from wrapping around.
  if (body->size() <= kMACLength) return base::Fail(kErrFileTooShort);
  if (!sameBytes(hashutil::SHA256({*body}), fileEncSHA256)) {
    return base::Fail(kErrInvalidMediaEncSHA256);
  }
  // Both spans are views into `body`, which has to stay unchanged until the decryption is done.
  auto ciphertext = std::span<const std::uint8_t>(*body).first(body->size() - kMACLength);
  auto mac = std::span<const std::uint8_t>(*body).last(kMACLength);
  auto keys = ExpandMediaKey(mediaKey, type);
  if (!keys) return base::Fail(keys.error());
  auto want = MediaMAC(*keys, ciphertext);
  // Compared in constant time, because the expected MAC depends on a secret key; the hashes come
  // with the message and get a plain comparison.
  if (CRYPTO_memcmp(want.data(), mac.data(), kMACLength) != 0) {
    return base::Fail(kErrInvalidMediaHMAC);
  }
  auto plaintext = cbcutil::Decrypt(keys->CipherKey, keys->IV, ciphertext);
  if (!plaintext) {
    return base::Fail(
        base::Wrapf(plaintext.error(), "failed to decrypt file: {}", plaintext.error()));
  }
  // The length of this hash is not checked up front as the ciphertext hash's is, so a malformed
  // one ends here as a mismatch.
  if (fileSHA256.size() != kSHA256Length ||
      !sameBytes(hashutil::SHA256({*plaintext}), fileSHA256)) {
    return base::Fail(kErrInvalidMediaSHA256);
  }
  return plaintext;
}

// Asks one host up to kDownloadAttempts times. Each answer either ends the loop, with the body or
// a final error, or sets `failure` and `retryable` for the common tail. Without Retry-After, five
// failed attempts wait 1 + 2 + 3 + 4 = 10 seconds in all; there is no wait after the fifth.
base::Result<base::Bytes> Manager::downloadWithRetries(const base::Context& ctx,
                                                       const base::HTTPClient& http,
                                                       const std::string& url,
                                                       const DownloadOptions& options) {
  // The transfer stops (truncated) as soon as more than MaxSize bytes are on their way.
  base::HTTPRequest req{.url = url, .headers = requestHeaders(), .maxBody = options.MaxSize};

  for (int attempt = 1;; ++attempt) {
    std::optional<base::Error> failure;
    std::optional<base::Duration> asked;  // Retry-After of the answer
    bool retryable = false;
    auto resp = http.Do(ctx, req);
    if (!resp) {
      failure = resp.error();
      retryable = !ended(ctx, *failure);
    } else if (resp->status != 200) {
      int code = resp->status;
      // The error keeps its own copy of the answer, since it outlives this attempt's `resp`.
      failure = base::Error::Typed(DownloadHTTPError{
          .StatusCode = code, .Response = std::make_shared<base::HTTPResponse>(*resp)});
      retryable = code == 429 || code == 502 || code == 503 || code == 504;
      if (retryable) asked = retryAfter(*resp, client_.timers().wallNow());
    } else if (resp->truncated) {
      // Returned without a retry, as the same file would meet the same limit again.
      return base::Fail(kErrMediaTooLarge);
    } else if (resp->readError) {
      // The connection broke in the middle of the body.
      failure = *resp->readError;
      retryable = !ended(ctx, *failure);
    } else {
      return base::Bytes(resp->body.begin(), resp->body.end());
    }

    if (!retryable || attempt >= kDownloadAttempts) return base::Fail(*failure);
    // A Retry-After value replaces the default even when it is zero; otherwise the wait is one
    // second per attempt made so far.
    base::Duration wait = asked.value_or(std::chrono::seconds(attempt));
    client_.log()->Warnf("Failed to download media due to network error: {}, retrying in {}...",
                         *failure, base::formatDuration(wait));
    auto alarm = client_.timers().after(wait);
    // Index 0 is the context: the caller's stop ends the wait early instead of letting the alarm
    // run out.
    if (base::select({ctx.waitable(), alarm.get()}) == 0) {
      return base::Fail(ctx.err().value_or(base::kErrCanceled));
    }
  }
}

}  // namespace corvane::media
