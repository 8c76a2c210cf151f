#pragma once

// The read API for Prometheus clients (Grafana's data source, promtool)
// under the service's group: "{prefix}/prom/api/v1/...". Served only where
// the operator turns it on (Prometheus.Api): 1 behind the token check, 2 to
// all. Its answers and refusals are in that API's own JSON form, with its
// HTTP statuses (the envelope's 200-always rule does not apply here).

#include <cstdint>
#include <string_view>

#include "api/handler.h"

namespace api {

inline constexpr std::string_view kPromApiPath = "/prom/api/v1";

// Whether Prometheus.Api `mode` serves the routes.
inline bool PrometheusServed(int32_t mode) { return mode == 1 || mode == 2; }

void PrometheusRouter(const Service& svc, const RouteGroup& group);

}  // namespace api
