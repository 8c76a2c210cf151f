#include "api/router.h"

#include <cstdlib>

#include "api/jwt.h"
#include "api/ops.h"
#include "api/service_asset.h"
#include "api/service_info.h"
#include "api/service_test.h"

namespace api {

std::shared_ptr<Service> NewHttpService(conf::AppConfPtr app, std::shared_ptr<db::MongoDB> dbMongo,
                                        std::shared_ptr<comm::RedisClient> redisClient) {
  const char* sessionKey = std::getenv(kSessionKeyEnv);
  auto svc = std::make_shared<Service>();
  engine::ServerOptions options;
  if (app->Http.MaxConnsPerClient > 0) options.max_connections_per_client = static_cast<size_t>(app->Http.MaxConnsPerClient);
  if (app->Http.HeaderTimeoutSecond > 0) options.header_timeout = std::chrono::seconds(app->Http.HeaderTimeoutSecond);
  svc->Engine = NewHttpEngine(sessionKey ? sessionKey : "", options);
  svc->JWT = NewUitlsJwt(*app);
  svc->Mongo = std::move(dbMongo);
  svc->Redis = std::move(redisClient);
  svc->Port = app->Port;
  svc->DebugUserId = app->Debug.UserId;
  svc->DebugUserPhone = app->Debug.UserPhone;
  svc->DebugUserRole = app->Debug.UserRole;
  svc->Conf = std::move(app);
  svc->Ready = RegServiceOps(*svc);
  RegRouters(*svc);
  return svc;
}

void RegRouters(const Service& svc) {
  CheckServiceName(svc.Conf->Name);
  RouteGroup group = svc.NewRouteGroup("/" + svc.Conf->Name);
  group.group->Use(Logger());
  AssetCount(group);
  TestRouter(group);
  InfoRouter(svc, group);
}

}  // namespace api
