#include "bus/bus.h"

#include <algorithm>
#include <climits>

namespace bus {
namespace {

std::shared_ptr<comm::NatsBus> g_center;

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::shared_ptr<comm::NatsBus> NatsCenter() { return g_center; }

std::shared_ptr<comm::NatsBus> NewNatsBus(const conf::AppConf& app) {
  auto [bus, err] = comm::NewNatsBus2(app.Nats.Url, ClampToInt(app.Nats.MaxReconnect),
                                      ClampToInt(app.Nats.ReconnDelaySecond), {}, {});
  if (err) throw comm::Exception(err);
  g_center = bus;
  bus->Subscribe("asset.added", AssetAddHandler);
  bus->Subscribe("asset.removed", AssetRemoveHandler);
  // The server knows both subscriptions before start-up goes on.
  natsConnection_FlushTimeout(bus->Connection(), 2000);
  return g_center;
}

}  // namespace bus
