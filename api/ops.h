#pragma once

// The operator's routes at the root, outside the service's group: liveness
// "/healthz", readiness "/readyz" and the Prometheus exposition "/metrics";
// and the middleware that counts every request for the metrics.

#include <array>
#include <memory>
#include <string_view>

#include "api/engine/engine.h"
#include "api/readiness.h"

namespace api {

// The first path segments the operator's routes take; a service Name that
// begins with one of them is refused.
inline constexpr std::array<std::string_view, 3> kOpsPaths = {"healthz", "readyz", "metrics"};

// Raises comm::Exception when name ("vorl", "a/b") would put the service's
// routes under one of kOpsPaths.
void CheckServiceName(std::string_view name);

// GET /healthz: 200 {"status":"ok","down":[]}. GET /readyz: 200
// {"status":"ready","down":[]}, or 503 {"status":"unready","down":["nats",
// "mongodb"]} naming what is down; once the readiness is marked stopping,
// 503 {"status":"stopping","down":[...]}.
// GET /metrics: the text exposition. None of them waits on a server.
// Gives the readiness the routes answer from.
std::shared_ptr<Readiness> RegOpsRoutes(engine::Engine& engine, ReadinessOptions readiness);

struct Service;
// The operator's routes of the service on its engine, readiness from the
// service's bus (Service::Bus) and MongoDB pool; also points the NATS
// metrics at that bus and counts the repository's client errors.
std::shared_ptr<Readiness> RegServiceOps(const Service& svc);

// Engine-wide and first: counts each request by method, route pattern and
// status, and observes its duration.
engine::HandlerFunc RequestMetrics();

}  // namespace api
