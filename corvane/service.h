// The WhatsApp service's own constants, in one place. A ServiceConfig value carries them into
// the client so that tests and the demo can point it at the local stand-in instead.
#pragma once

#include <string>

namespace corvane {

struct ServiceConfig {
  // (filled in by the identifier, codec and transport modules)
};

// The constants of the real service.
const ServiceConfig& defaultServiceConfig();

}  // namespace corvane
