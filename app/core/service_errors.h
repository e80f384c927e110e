// The typed errors of the services this program talks to: the model service and the chat
// channel answer with the same two kinds, and the assistant acts on them (see gemini.h).
#pragma once

#include <string>

#include "base/time.h"

namespace velkor {

// The service refused for a while. Recognised with base::As<RateLimited>(err).
struct RateLimited {
  std::string Service;
  base::Duration Wait{};
  // "Gemini rate limited for 15s"
  std::string text() const;
};

// The service answered with an error status. Recognised with base::As<HTTPError>(err).
struct HTTPError {
  int Status = 0;
  std::string Code;  // no producer in this program fills it
  std::string Message;
  // "HTTP 404: models/x is not found"
  std::string text() const;
};

}  // namespace velkor
