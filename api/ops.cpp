/*
 * Puts the probe and metrics routes on the engine's root and feeds them from the service's parts.
 * RegServiceOps first gives the metrics their hooks and probes, then hands RegOpsRoutes the ways
 * to ask about NATS, the intake and MongoDB. The Readiness made there is shared between the
 * /readyz handler and the caller, so a mark of stopping set by the caller shows in later answers.
 * The bus is fetched through the BusLink each time NATS is asked about, not kept from the start.
 */
#include "api/ops.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "api/api.h"
#include "comm/error.h"
#include "comm/json.h"
#include "db/shared_counts.h"
#include "comm/output.h"
#include "db/db.h"
#include "db/repo/repo.h"
#include "metrics/metrics.h"

namespace api {

// The body of the health and readiness answers.
struct OpsStatus {
  std::string Status;
  std::vector<std::string> Down;

  static constexpr std::string_view kTypeName = "api.OpsStatus";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Status", &OpsStatus::Status, "status"), comm::F("Down", &OpsStatus::Down, "down")};
  }
};

namespace {

// The body of both probes; "down" is empty when nothing is.
void StatusJson(engine::RequestContext& c, int code, std::string status, std::vector<std::string> down) {
  auto [body, err] = comm::ToJson(OpsStatus{std::move(status), std::move(down)});
  c.Data(code, "application/json; charset=utf-8", std::move(body));
}

// The service's connection, held for the caller's use.
std::shared_ptr<comm::NatsBus> ServiceBus(const BusLink& bus) { return bus.Center ? bus.Center() : nullptr; }

bool NatsUp(const BusLink& bus) {
  // The local shared_ptr keeps the bus alive while its raw connection pointer is in use. A missing
  // bus, a missing connection and a reconnect in progress all count as down.
  auto center = ServiceBus(bus);
  natsConnection* nc = center ? center->Connection() : nullptr;
  return nc && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

metrics::NatsState NatsMetrics(const BusLink& bus) {
  metrics::NatsState state;
  auto center = ServiceBus(bus);
  natsConnection* nc = center ? center->Connection() : nullptr;
  if (!nc) return state;
  state.connected = natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) == NATS_OK && natsConnection_GetStats(nc, stats) == NATS_OK) {
    // The four nulls pass over the message and byte counts. If a call before this one fails,
    // reconnects keeps its default.
    natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &state.reconnects);
  }
  natsStatistics_Destroy(stats);
  return state;
}

}  // namespace

void CheckServiceName(std::string_view name) {
  // Compares the whole first segment: "metrics/eu" gives "metrics" and is refused, "metrics2"
  // passes. Without a slash, find gives npos and substr takes the whole name.
  std::string_view first = name.substr(0, name.find('/'));
  for (std::string_view path : kOpsPaths) {
    if (first == path) {
      throw comm::Exception("the service name \"" + std::string(name) + "\" collides with the route /" +
                            std::string(path) + "; choose another Name");
    }
  }
}

std::shared_ptr<Readiness> RegOpsRoutes(engine::Engine& engine, ReadinessOptions readiness) {
  auto ready = std::make_shared<Readiness>(std::move(readiness));
  // None of them waits: readiness reads the background ping's last result.
  engine.Root().GET("/healthz", {[](engine::RequestContext& c) { StatusJson(c, 200, "ok", {}); }}, engine::Runs::kInline);
  // Holds the readiness by shared_ptr but the engine by reference, so the engine must outlive the
  // handler. The order of the tests decides the word: stopping outranks saturated, which outranks
  // ready and unready.
  engine.Root().GET("/readyz", {[ready, &engine](engine::RequestContext& c) {
                      std::vector<std::string> down = ready->Down();
                      if (ready->Stopping()) return StatusJson(c, 503, "stopping", down);
                      // Every handler thread busy and the queue full: new work would be refused.
                      if (engine.Saturated()) return StatusJson(c, 503, "saturated", down);
                      if (down.empty()) return StatusJson(c, 200, "ready", {});
                      StatusJson(c, 503, "unready", down);
                    }},
                    engine::Runs::kInline);
  engine.Root().GET("/metrics", {[](engine::RequestContext& c) {
                      c.Data(200, "text/plain; version=0.0.4; charset=utf-8", metrics::Exposition());
                    }},
                    engine::Runs::kInline);
  return ready;
}

std::shared_ptr<Readiness> RegServiceOps(const Service& svc) {
  repo::SetClientErrorHook(metrics::MongoError);
  db::SetCountObserver(metrics::CountMade);
  // Copies the BusLink, so the probe doesn't depend on svc after this function returns.
  metrics::SetNatsProbe([bus = svc.Bus] { return NatsMetrics(bus); });
  metrics::SetOutputDropProbe(comm::OutputLinesDropped);
  return RegOpsRoutes(*svc.Engine, {.nats_up = [bus = svc.Bus] { return NatsUp(bus); },
                                    .intake_up = svc.Bus.IntakeUp,
                                    .mongo = svc.Mongo ? svc.Mongo->Client : nullptr});
}

engine::HandlerFunc RequestMetrics() {
  return [](engine::RequestContext& c) {
    // The rest of the chain runs first, because the status and the duration are known once it is
    // done.
    c.Next();
    metrics::HttpRequest(c.Method(), c.RoutePattern(), c.StatusCode(), std::chrono::steady_clock::now() - c.Start());
  };
}

}  // namespace api
