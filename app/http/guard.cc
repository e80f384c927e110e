#include "app/http/guard.h"

#include <cctype>
#include <string>

#include <openssl/crypto.h>

#include "app/core/text.h"
#include "app/http/pages.h"
#include "app/http/server.h"

namespace velkor {
namespace {

// CRYPTO_memcmp takes as long whether the first or the last byte differs, but needs equal lengths,
// hence the size test before it.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first cookie of that name without surrounding quotes, or "" when there is none,
// which cannot equal a non-empty token.
std::string cookieValue(const HttpRequest& req, std::string_view name) {
  std::string header = req.header("Cookie");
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

bool guard(std::string_view token, std::string_view listenPort, const HttpRequest& req,
           HttpResponse& res) {
  auto forbid = [&] {
    res.status = 403;
    res.setContent("forbidden\n", "text/plain; charset=utf-8");
    return false;
  };
  std::string hostA = "127.0.0.1:" + std::string(listenPort);
  std::string hostB = "localhost:" + std::string(listenPort);
  auto allowed = [&](std::string_view host) { return host == hostA || host == hostB; };

  if (!allowed(req.header("Host"))) return forbid();
  if (!token.empty()) {
    if (req.method == "GET" && req.path == "/" && req.hasParam("t") &&
        sameSecret(req.param("t"), token)) {
      res.setHeader("Set-Cookie", std::string(kSessionCookie) + "=" + std::string(token) +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.setRedirect("/", 302);
      return false;
    }
    if (!sameSecret(cookieValue(req, kSessionCookie), token)) {
      // A person's tab from an earlier run, or a bookmark: told how to get back in.
      if (isPageRequest(req.method, req.path)) {
        answerRefusedPage(res);
        return false;
      }
      return forbid();
    }
  }
  if (req.method != "GET") {
    std::string origin = req.header("Origin");
    if (origin.starts_with("http://")) origin.erase(0, 7);
    if (!allowed(origin) || !isJSONMediaType(req.header("Content-Type")))
      return forbid();
  }
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("Content-Security-Policy", kContentSecurityPolicy);
  return true;
}

}  // namespace velkor
