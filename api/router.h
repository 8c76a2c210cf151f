#pragma once

#include <memory>

#include "api/api.h"
#include "conf/app_conf.h"

namespace api {

// The HTTP service: engine with its middleware and static files, the token
// utility, and every route under "/" + Name. store: the library and snapshot
// store the handlers use; absent, one over dbMongo with the default count
// settings. bus: what the readiness, the NATS metrics and the diagnostic
// publishes use (unset: no bus).
std::shared_ptr<Service> NewHttpService(conf::AppConfPtr app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient,
                                        std::shared_ptr<db::Store> store = nullptr, BusLink bus = {});

// The service's route group with its request logger, then the count routes
// and the diagnostic routes.
void RegRouters(const Service& svc);

}  // namespace api
