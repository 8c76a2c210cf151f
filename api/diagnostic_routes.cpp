#include "api/diagnostic_routes.h"

#include <memory>

#include "api/api.h"
#include "api/engine/request_context.h"
#include "api/token_bucket.h"
#include "conf/app_conf.h"
#include "db/model/asset_count.h"

namespace api {
namespace {

// A route that publishes `event` as "asset.added" on the service's bus.
Handler Publishing(const BusLink& bus, model::AssetEvent event) {
  return [center = bus.Center, event = std::move(event)](engine::RequestContext&,
                                                         ApiSession&) -> comm::Result<comm::AnyValue> {
    if (auto nats = center ? center() : nullptr) nats->PublishObj("asset.added", event);
    return {};
  };
}

constexpr int64_t kDefaultPublishesPerSecond = 100;

// Past the bucket's rate a publishing route answers 429 and publishes nothing.
Handler Limited(std::shared_ptr<TokenBucket> bucket, Handler publish) {
  return [bucket = std::move(bucket), publish = std::move(publish)](engine::RequestContext& c,
                                                                     ApiSession& s) -> comm::Result<comm::AnyValue> {
    if (bucket->Take()) return publish(c, s);
    c.SetHeader("Retry-After", "1");
    c.Data(429, "text/plain; charset=utf-8", "too many diagnostic publishes\n");
    return {};
  };
}

}  // namespace

void TestRouter(const RouteGroup& r) {
  const conf::DebugConf& debug = r.svc->Conf->Debug;
  if (debug.TestRoutes == 0) return;
  const int64_t rate = debug.TestPublishPerSecond > 0 ? debug.TestPublishPerSecond : kDefaultPublishesPerSecond;
  const int64_t burst = debug.TestPublishBurst > 0 ? debug.TestPublishBurst : rate;
  // One bucket for both routes: the limit is on what this process publishes.
  auto bucket = std::make_shared<TokenBucket>(static_cast<double>(rate), static_cast<double>(burst));
  r.GET("/test/print", Printa, engine::Runs::kInline);
  r.GET("/test/sb", Limited(bucket, Publishing(r.svc->Bus, model::AssetEvent{})));
  r.GET("/test/tim", Limited(bucket, Publishing(r.svc->Bus, model::AssetEvent{"628c9b9f8790e88745f65903",
                                                                              "628b4ae8633d10f8e3658557", "upload"})));
}

comm::Result<comm::AnyValue> Printa(engine::RequestContext&, ApiSession&) { return {}; }

}  // namespace api
