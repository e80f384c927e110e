// The local HTTP API behind its access guard (guard.h): every request passes the guard first,
// then the router answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/http/guard.h"

namespace velkor {

class App;
class HttpServer;

// Starts `server`, which listens already, with the guard and every route. `app` must outlive
// the server; its token and listening port must be set.
void routes(HttpServer& server, App& app);

// Writes `json` (already encoded, without the final line feed) with the status.
void writeJSON(HttpResponse& res, int status, const std::string& json);
// Encodes and writes a JSON answer.
void answerJSON(HttpResponse& res, int status, const nlohmann::ordered_json& value);
// {"error": text} with the status.
void answerError(HttpResponse& res, int status, std::string_view text);

// The first JSON value of the body, when it is an object. The server keeps no more of a body
// than its route's limit: a value cut by the limit fails, as does anything that is not an
// object.
std::optional<nlohmann::ordered_json> decodeBody(const HttpRequest& req);

using RouteHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Adds a route; `bodyLimit` is what it reads of a request's body (0: nothing).
using AddRoute = std::function<void(const std::string& method, const std::string& path,
                                    RouteHandler, std::size_t bodyLimit)>;

// The campaign endpoints under /api/campaign (campaign_routes.cc).
void campaignRoutes(App& app, const AddRoute& add);
// The conversations the page shows and taking over from it, under /api/chats (chat_routes.cc).
void chatRoutes(App& app, const AddRoute& add);

}  // namespace velkor
