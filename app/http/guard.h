// The local server's access guard, run on every request before its body is read: the right
// Host, the session cookie (or the first load's token, which becomes the cookie), and for
// anything but GET a same-origin JSON request.
#pragma once

#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace velkor {

inline constexpr std::string_view kSessionCookie = "velkor_session";

// True when the request may go on to the router. Otherwise `res` holds the answer: 403, or
// for the first load with the right token a redirect that sets the session cookie. An empty
// `token` needs no cookie; `listenPort` is the server's port in decimal.
bool guard(std::string_view token, std::string_view listenPort, const httplib::Request& req,
           httplib::Response& res);

// Takes brotli out of the request's Accept-Encoding before httplib reads it.
void withoutBrotli(const httplib::Request& req);

}  // namespace velkor
