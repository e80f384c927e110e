// The local server's access guard, run on every request before its body is read: the right
// Host, the session cookie (or the first load's token, which becomes the cookie), and for
// anything but GET a same-origin JSON request.
#pragma once

#include <string_view>

namespace velkor {

struct HttpRequest;
struct HttpResponse;

inline constexpr std::string_view kSessionCookie = "velkor_session";

// What the page may load and run: only from this server, nothing framed, no referrer sent out.
// The page is one file with its script and style inline (no build step), hence 'unsafe-inline';
// data: and blob: images are the QR code and the chosen campaign image.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// True when the request may go on to the router. Otherwise `res` holds the answer: 403 (plain
// "forbidden", or for a page request without the session the Arabic page that says how to get
// back in), or for the first load with the right token a redirect that sets the session cookie. An empty
// `token` needs no cookie; `listenPort` is the server's port in decimal.
bool guard(std::string_view token, std::string_view listenPort, const HttpRequest& req,
           HttpResponse& res);

}  // namespace velkor
