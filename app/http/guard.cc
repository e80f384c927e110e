#include "app/http/guard.h"

#include <cctype>
#include <string>

#include <httplib.h>
#include <openssl/crypto.h>

#include "app/core/text.h"

namespace velkor {
namespace {

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

// The media type of a Content-Type header is exactly application/json (any case, parameters
// such as a charset allowed); "application/jsonp" or "application/json-seq" are other types.
bool isJSONMediaType(std::string_view contentType) {
  std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
  constexpr std::string_view kJSON = "application/json";
  if (type.size() != kJSON.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kJSON[i]) return false;
  }
  return true;
}

}  // namespace

// httplib compresses with brotli at its slowest quality whenever the client offers it: about
// 100 ms of CPU for a 37 KB status answer (200 log lines), on every poll of the page. gzip gives
// nearly the same size for 0.6 ms, so brotli is taken out of the offer before httplib reads it.
// The request belongs to the server (not const there); the handler only sees it as const.
void withoutBrotli(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end() || it->second.find("br") == std::string::npos) return;
  std::string kept;
  for (std::string_view rest = it->second; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::string_view name = trimSpace(item.substr(0, item.find(';')));
    if (name.empty() || name.find("br") != std::string_view::npos) continue;
    if (!kept.empty()) kept += ", ";
    kept += trimSpace(item);
  }
  it->second = kept;
}

bool guard(std::string_view token, std::string_view listenPort, const httplib::Request& req,
           httplib::Response& res) {
  auto forbid = [&] {
    res.status = 403;
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
    return false;
  };
  std::string hostA = "127.0.0.1:" + std::string(listenPort);
  std::string hostB = "localhost:" + std::string(listenPort);
  auto allowed = [&](std::string_view host) { return host == hostA || host == hostB; };

  if (!allowed(req.get_header_value("Host"))) return forbid();
  if (!token.empty()) {
    if (req.method == "GET" && req.path == "/" && req.has_param("t") &&
        sameSecret(req.get_param_value("t"), token)) {
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + std::string(token) +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 302);
      return false;
    }
    if (!sameSecret(cookieValue(req, kSessionCookie), token)) return forbid();
  }
  if (req.method != "GET") {
    std::string origin = req.get_header_value("Origin");
    if (origin.starts_with("http://")) origin.erase(0, 7);
    if (!allowed(origin) || !isJSONMediaType(req.get_header_value("Content-Type")))
      return forbid();
  }
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  return true;
}

}  // namespace velkor
