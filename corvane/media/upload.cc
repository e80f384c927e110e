// What the client asks of the first media host: an upload (encrypted in memory, then one POST)
// and the deletion of a stored file.
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "corvane/media/media.h"
#include "corvane/util/hashutil.h"

namespace corvane::media {

namespace {

// Form encoding of a query value: unreserved characters as they are, a blank as "+", every
// other byte as %XX (so the token's "=" padding becomes %3D).
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned, so bytes from 0x80 up give table indexes 8 to 15 below; a signed char could shift to
  // a negative index.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first, then the low four: "+" is 0x2B and becomes %2B, which keeps it apart
      // from the "+" written for a blank.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Bytes digestBytes(const hashutil::Digest& d) { return base::Bytes(d.begin(), d.end()); }

// Reads the string value of `key` into `out` when present; any other type is an error.
void readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A JSON null counts as absent and leaves `out` unchanged. For a number or an object get throws,
  // and the catch in Upload turns that into an error result.
  if (it != obj.end() && !it->is_null()) out = it->get<std::string>();
}

}  // namespace

base::HTTPHeaders Manager::requestHeaders() {
  std::string origin = client_.origin();
  base::HTTPHeaders headers{{"Origin", origin}, {"Referer", origin + "/"}};
  if (std::string ua = client_.userAgent(); !ua.empty()) headers.emplace_back("User-Agent", ua);
  return headers;
}

UploadResult Manager::Upload(const base::Context& ctx, std::span<const std::uint8_t> plaintext,
                             MediaType type) {
  UploadResult out;
  UploadResponse& resp = out.Response;
  auto fail = [&](base::Error err) {
    out.Error = std::move(err);
    return std::move(out);
  };
  const std::string_view category = MediaTypeToMMSType(type);
  if (category.empty()) {
    return fail(base::Error::WrapText(kErrUnknownMediaType,
                                      fmt::format("{} {}", kErrUnknownMediaType.text(), type)));
  }

  resp.FileLength = plaintext.size();
  resp.MediaKey.resize(kMediaKeyLength);
  if (RAND_bytes(resp.MediaKey.data(), int(resp.MediaKey.size())) != 1) {
    resp.MediaKey.clear();
    return fail(base::Error("failed to generate media key: random source failed"));
  }
  resp.FileSHA256 = digestBytes(hashutil::SHA256({plaintext}));

  auto keys = ExpandMediaKey(resp.MediaKey, type);
  if (!keys) return fail(base::Wrapf(keys.error(), "failed to encrypt file: {}", keys.error()));
  auto enc = EncryptMedia(*keys, plaintext);
  if (!enc) return fail(base::Wrapf(enc.error(), "failed to encrypt file: {}", enc.error()));
  resp.FileEncSHA256 = digestBytes(hashutil::SHA256({*enc}));
  if (type == MediaVideo) resp.StreamingSidecar = StreamingSidecar(*keys, *enc);

  auto mc = RefreshMediaConn(ctx);
  if (!mc) {
    return fail(base::Wrapf(mc.error(), "failed to refresh media connections: {}", mc.error()));
  }
  if (mc->Hosts.empty()) return fail(kErrNoMediaHosts);

  const std::string token = base::base64Encode(resp.FileEncSHA256, base::Base64::kURL);
  base::HTTPRequest req;
  req.method = "POST";
  req.url = fmt::format("https://{}/mms/{}/{}?auth={}&token={}", mc->Hosts.front().Hostname,
                        category, token, queryEscape(mc->Auth), queryEscape(token));
  req.headers = requestHeaders();
  req.body.assign(enc->begin(), enc->end());
  enc->clear();
  enc->shrink_to_fit();
  req.maxBody = kMaxUploadReply;

  // The error texts of the HTTP client never carry the query, where the token travels.
  const base::HTTPClient http = this->http();
  auto answer = http.Do(ctx, req);
  if (!answer) {
    return fail(base::Wrapf(answer.error(), "failed to execute request: {}", answer.error()));
  }
  if (answer->readError) {
    return fail(base::Wrapf(*answer->readError, "failed to execute request: {}",
                            *answer->readError));
  }
  if (answer->status != 200) {
    return fail(base::Errorf("upload failed with status code {}", answer->status));
  }
  try {
    auto json = nlohmann::json::parse(answer->body);
    if (!json.is_object()) return fail(base::Error("failed to parse upload response: not an object"));
    readString(json, "url", resp.URL);
    readString(json, "direct_path", resp.DirectPath);
    readString(json, "handle", resp.Handle);
    readString(json, "object_id", resp.ObjectID);
  } catch (const nlohmann::json::exception& e) {
    return fail(base::Errorf("failed to parse upload response: {}", e.what()));
  }
  return out;
}

base::Status Manager::DeleteMedia(const base::Context& ctx, const DeletableMedia& media,
                                 MediaType type, std::string_view companionSecret) {
  if (media.DirectPath.empty()) return {};
  const std::string_view category = MediaTypeToMMSType(type);
  if (category.empty()) {
    return base::Fail(base::Error::WrapText(
        kErrUnknownMediaType, fmt::format("{} {}", kErrUnknownMediaType.text(), type)));
  }
  auto mc = RefreshMediaConn(ctx);
  if (!mc) {
    return base::Fail(
        base::Wrapf(mc.error(), "failed to refresh media connections: {}", mc.error()));
  }
  if (mc->Hosts.empty()) return base::Fail(kErrNoMediaHosts);

  const std::string token = base::base64Encode(media.FileEncSHA256, base::Base64::kURL);
  const std::string_view path =
      std::string_view(media.DirectPath).substr(0, media.DirectPath.find('?'));
  base::HTTPRequest req;
  req.method = "DELETE";
  req.url = fmt::format("https://{}/mms/{}/{}?token={}&d_md={}&auth={}",
                        mc->Hosts.front().Hostname, category, token, queryEscape(token),
                        queryEscape(base::base64Encode(path, base::Base64::kURLRaw)),
                        queryEscape(mc->Auth));
  if (!media.EncHandle.empty()) req.url += "&e_handle=" + queryEscape(media.EncHandle);
  req.headers = requestHeaders();
  if (!companionSecret.empty() && !media.EncHandle.empty()) {
    req.headers.emplace_back("Companion_User_Secret", std::string(companionSecret));
  }
  req.maxBody = kMaxUploadReply;

  auto answer = http().Do(ctx, req);
  if (!answer) {
    return base::Fail(
        base::Wrapf(answer.error(), "failed to execute request: {}", answer.error()));
  }
  if (answer->status < 200 || answer->status > 299) {
    return base::Fail(base::Errorf("media delete failed with status code {}", answer->status));
  }
  return {};
}

}  // namespace corvane::media
