/*
 * Registers three diagnostic GET routes: one returns an empty result at once, the other two first
 * hand an asset event to the bus. Without a bus, PublishEvent drops the event and the route still
 * answers with the same empty result.
 */
#include "api/service_test.h"

#include "bus/bus.h"
#include "db/model/asset_count.h"

namespace api {
namespace {

void PublishEvent(const model::AssetEvent& event) {
  if (auto center = bus::NatsCenter()) center->PublishObj("asset.added", event);
}

}  // namespace

void TestRouter(const RouteGroup& r) {
  r.GET("/test/print", Printa, engine::Runs::kInline);
  r.GET("/test/sb", TestSubscribe);
  r.GET("/test/tim", TestInMongo);
}

comm::Result<comm::AnyValue> Printa(engine::Context&, ApiSession&) { return {}; }

comm::Result<comm::AnyValue> TestSubscribe(engine::Context&, ApiSession&) {
  PublishEvent(model::AssetEvent{});
  return {};
}

comm::Result<comm::AnyValue> TestInMongo(engine::Context&, ApiSession&) {
  PublishEvent(model::AssetEvent{"628c9b9f8790e88745f65903", "628b4ae8633d10f8e3658557", "upload"});
  return {};
}

}  // namespace api
