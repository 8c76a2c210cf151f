#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "api/engine/request_context.h"

namespace api::engine {

// Cross-origin answers for every origin, without credentials or exposed
// headers. Lists are normalised (trimmed, lowered, duplicates dropped) and
// written joined by ",", methods in upper case, header names canonical.
struct CorsConfig {
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  std::vector<std::string> allow_headers = {"Origin", "Content-Length", "Content-Type"};
  std::chrono::seconds max_age = std::chrono::hours(12);
};

// Acts only on requests whose Origin is not their own host: a preflight
// (OPTIONS) is answered 204 with the allowed methods, headers and maximum
// age; any other request gets "Access-Control-Allow-Origin: *" and goes on.
HandlerFunc Cors(const CorsConfig& config);

}  // namespace api::engine
