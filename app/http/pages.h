// The two pages the server answers a person's browser with when it cannot show the program's
// page: a refused visit (an old tab or a bookmark after the program restarted, whose session
// cookie belongs to the previous run) and an address that is not the program's. Both say in
// Arabic what to do; neither loads anything or runs a script.
#pragma once

#include <string_view>

namespace velkor {

struct HttpResponse;

// 403 with the page that sends the owner back through the program's own way in.
void answerRefusedPage(HttpResponse& res);
// 404 with the page for an unknown address, linking to the program's page.
void answerNotFoundPage(HttpResponse& res);

// True for a request a browser makes to show or fetch something of the page (a GET or HEAD
// outside /api/): the ones a person can see the answer of. API calls keep their plain answers.
bool isPageRequest(std::string_view method, std::string_view path);

}  // namespace velkor
