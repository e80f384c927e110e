#include "corvane/service.h"

namespace corvane {

const ServiceConfig& defaultServiceConfig() {
  static const ServiceConfig config{};
  return config;
}

}  // namespace corvane
