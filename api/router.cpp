/*
 * Builds the HTTP service from the configuration and mounts its routes. NewHttpService turns the
 * Http section into engine options, creates the engine with them, then fills one shared Service
 * with the database, Redis and bus handles it was given. Registration comes last because it works
 * on that filled Service: RegServiceOps first, then RegRouters for the routes under the service's
 * name.
 */
#include "api/router.h"

#include <algorithm>
#include <cstdlib>

#include "api/admission_conf.h"
#include "api/jwt.h"
#include "api/library_list.h"
#include "api/ops.h"
#include "api/prom/prom_api.h"
#include "api/service_asset.h"
#include "api/service_info.h"
#include "api/diagnostic_routes.h"
#include "db/store.h"
#include "metrics/metrics.h"

namespace api {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The body budgets, the handler queue and the trusted proxies of the Http
// section; a list that names no address or range is refused at start-up.
void SetHttpLimits(const conf::HttpConf& http, engine::ServerOptions& options) {
  // 2^40 MiB times 2^20 is 2^60 bytes, so the multiplication cannot overflow 64 bits however large
  // the setting. A budget of zero or less keeps the default of ServerOptions.
  constexpr int64_t kMostMiB = int64_t{1} << 40;
  if (http.BodyBudgetMiB > 0) options.body_budget = static_cast<uint64_t>(std::min(http.BodyBudgetMiB, kMostMiB)) * kMiB;
  if (http.BodyBudgetPerClientMiB > 0)
    options.body_budget_per_client = static_cast<uint64_t>(std::min(http.BodyBudgetPerClientMiB, kMostMiB)) * kMiB;
  if (http.HandlerThreads > 0) options.handler_threads = static_cast<int>(std::min<int64_t>(http.HandlerThreads, 4096));
  if (http.MaxQueued > 0) options.max_queued = static_cast<size_t>(http.MaxQueued);
  // Unlike the limits above, this setting acts when negative; zero or more leaves direct I/O at
  // its default.
  if (http.DirectIo < 0) options.direct_io = false;
  options.on_queue_wait = metrics::HttpQueueWait;
  options.on_queue_full = metrics::HttpQueueFull;
  if (!http.TrustedProxies.empty()) {
    auto [trusted, err] = engine::TrustedProxies::Parse(http.TrustedProxies);
    if (err) throw comm::Exception("Http.TrustedProxies: " + err.Message());
    options.trusted_proxies = std::move(trusted);
  }
}

}  // namespace

std::shared_ptr<Service> NewHttpService(conf::AppConfPtr app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient,
                                        std::shared_ptr<db::Store> store, BusLink bus) {
  const char* sessionKey = std::getenv(kSessionKeyEnv);
  auto svc = std::make_shared<Service>();
  engine::ServerOptions options;
  if (app->Http.MaxConnsPerClient > 0) options.max_connections_per_client = static_cast<size_t>(app->Http.MaxConnsPerClient);
  if (app->Http.HeaderTimeoutSecond > 0) options.header_timeout = std::chrono::seconds(app->Http.HeaderTimeoutSecond);
  SetAdmissionLimits(app->Http, options);
  SetHttpLimits(app->Http, options);
  svc->Engine = NewHttpEngine(sessionKey ? sessionKey : "", options);
  svc->JWT = NewUitlsJwt(*app);
  // A store passed in wins. This must run before dbMongo is moved from on the next line, as it
  // would be null afterwards.
  if (!store && dbMongo) store = std::make_shared<db::Store>(dbMongo, db::CountSettings{});
  svc->Mongo = std::move(dbMongo);
  svc->Store = std::move(store);
  svc->Redis = std::move(redisClient);
  svc->Bus = std::move(bus);
  svc->Port = app->Port;
  svc->DebugUserId = app->Debug.UserId;
  svc->DebugUserPhone = app->Debug.UserPhone;
  svc->DebugUserRole = app->Debug.UserRole;
  // Moved only now, as the lines above still read app; from here on the configuration is reached
  // through svc->Conf, which RegRouters needs.
  svc->Conf = std::move(app);
  svc->Ready = RegServiceOps(*svc);
  RegRouters(*svc);
  return svc;
}

void RegRouters(const Service& svc) {
  // The name becomes the first path segment of the group, so it is checked before the group is
  // made.
  CheckServiceName(svc.Conf->Name);
  RouteGroup group = svc.NewRouteGroup("/" + svc.Conf->Name);
  group.group->Use(Logger());
  AssetCount(group);
  TestRouter(group);
  InfoRouter(svc, group);
  LibraryListRouter(svc, group);
  PrometheusRouter(svc, group);
}

}  // namespace api
