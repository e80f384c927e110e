// The local HTTP API behind its access guard (guard.h): every request passes the guard first,
// then the router answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/http/guard.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velkor {

class App;

// Installs the guard and every route on `server`. `app` must outlive the server; its token and
// listening port must be set.
void routes(httplib::Server& server, App& app);

// Writes `json` (already encoded, without the final line feed) with the status.
void writeJSON(httplib::Response& res, int status, const std::string& json);
// Encodes and writes a JSON answer.
void answerJSON(httplib::Response& res, int status, const nlohmann::ordered_json& value);
// {"error": text} with the status.
void answerError(httplib::Response& res, int status, std::string_view text);

// The first JSON value within `limit` bytes of the body, when it is an object. A value cut by
// the limit fails, as does anything that is not an object.
std::optional<nlohmann::ordered_json> decodeBody(const httplib::Request& req, std::size_t limit);

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
using AddRoute =
    std::function<void(const std::string& method, const std::string& path, RouteHandler)>;

// The campaign endpoints under /api/campaign (campaign_routes.cc).
void campaignRoutes(App& app, const AddRoute& add);

}  // namespace velkor
