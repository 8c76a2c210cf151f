#include "bus/bus.h"

#include <algorithm>
#include <climits>

#include "comm/nats_watcher.h"
#include "comm/output.h"
#include "db/shared_counts.h"
#include "metrics/metrics.h"

namespace bus {
namespace {

std::shared_ptr<comm::NatsBus> g_center;

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::shared_ptr<comm::NatsBus> NatsCenter() { return g_center; }

comm::Error EnsureAssetStream(comm::NatsBus& bus, const std::string& name, int64_t replicas) {
  auto [js, err] = bus.JetStream();
  if (err) return err;
  if (!comm::StreamLookup(js.get(), name)) return {};
  const char* subjects[] = {"asset.added", "asset.removed"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 2;
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas > 0 ? replicas : 1;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js.get(), &cfg, nullptr, &code);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  // Another instance may have created it in the meantime.
  if (s != NATS_OK && !comm::StreamLookup(js.get(), name)) return {};
  return comm::NatsStatusError(s);
}

std::shared_ptr<comm::NatsBus> NewNatsBus(const conf::AppConf& app, std::shared_ptr<Intake> intake) {
  std::vector<std::shared_ptr<comm::NatsStreamWather>> watchers;
  if (auto w = intake->Watcher()) watchers.push_back(w);
  auto [bus, err] = comm::NewNatsBus2(app.Nats.Url, ClampToInt(app.Nats.MaxReconnect),
                                      ClampToInt(app.Nats.ReconnDelaySecond), watchers, {});
  if (err) throw comm::Exception(err);
  g_center = bus;
  // Events the client drops past a subscription's pending limit never reach
  // the handlers; they are counted here.
  bus->SetDropHook([](const std::string& subject, int64_t dropped) {
    metrics::EventDropped(subject, "slow_consumer", static_cast<double>(dropped));
  });
  intake->Attach(*bus);
  db::SetCountObserver(metrics::CountMade);
  metrics::SetIntakeLagProbe([weak = std::weak_ptr<Intake>(intake)] {
    auto in = weak.lock();
    return in ? in->Lag() : 0.0;
  });
  // The server knows both subscriptions before start-up goes on.
  natsConnection_FlushTimeout(bus->Connection(), 2000);
  return g_center;
}

}  // namespace bus
