#pragma once

// The service describing itself: a small JSON at a fixed path outside the
// route group, by which a page finds the group's prefix, and the OpenAPI
// document of every route, served under the group.

#include <string>
#include <string_view>
#include <tuple>

#include "api/api.h"
#include "comm/json.h"

namespace api {

// Where the answer of ServiceInfo lives, whatever the group's name.
inline constexpr std::string_view kServiceInfoPath = "/.well-known/vorl";

struct ServiceInfo {
  static constexpr std::string_view kTypeName = "api.ServiceInfo";
  std::string Name;       // AppConf Name
  std::string Version;    // AppConf Version
  std::string Prefix;     // the route group: "/" + Name, or "" when Name is empty
  std::string OpenApi;    // path of the OpenAPI document
  std::string Dashboard;  // path of the dashboard page
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Name", &ServiceInfo::Name, "name"), F("Version", &ServiceInfo::Version, "version"),
                      F("Prefix", &ServiceInfo::Prefix, "prefix"), F("OpenApi", &ServiceInfo::OpenApi, "openapi"),
                      F("Dashboard", &ServiceInfo::Dashboard, "dashboard")};
  }
};

// The shipped OpenAPI document with its group paths moved under prefix and,
// when version is not empty, info.version set to it; with `prometheus`, the
// routes of the Prometheus read API listed too (where Prometheus.Api serves
// them).
std::string OpenApiDocument(std::string_view prefix, std::string_view version = {}, bool prometheus = false);

// Registers kServiceInfoPath on the engine's root and "/openapi.json" on the group.
void InfoRouter(const Service& svc, const RouteGroup& group);

}  // namespace api
