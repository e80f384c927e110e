// The local HTTP API behind its access guard. Every request passes the guard first: the right
// Host, the session cookie (or the first load's token, which becomes the cookie), and for
// anything but GET a same-origin JSON request. Then the router answers.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velkor {

class App;

inline constexpr std::string_view kSessionCookie = "velkor_session";

// Installs the guard and every route on `server`. `app` must outlive the server; its token and
// listening port must be set.
void routes(httplib::Server& server, App& app);

// Writes `json` (already encoded, without the final line feed) with the status.
void writeJSON(httplib::Response& res, int status, const std::string& json);

}  // namespace velkor
