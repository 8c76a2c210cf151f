/*
 * Connects the service to NATS and makes the JetStream stream and consumer that durable intake
 * reads. NewNatsBus collects the intake's watcher, connects, publishes the bus and intake in
 * process-wide pointers, and then attaches the handlers and metric hooks. The two Ensure functions
 * can be called repeatedly, at start-up and again from the watcher: they look first, create only
 * what is absent, and look again if creation fails.
 */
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
std::shared_ptr<Intake> g_intake;

// Out-of-range settings stop at the nearest int instead of wrapping: 3000000000 becomes
// 2147483647.
int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

std::shared_ptr<comm::NatsBus> NatsCenter() { return g_center; }

bool IntakeUp() {
  // The local copy keeps the intake alive during the call. With no intake yet, the answer is true.
  auto intake = g_intake;
  return !intake || intake->Up();
}

comm::Error EnsureAssetStream(jsCtx* js, const std::string& name, int64_t replicas) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &code);
  // An existing stream is accepted as it is; its subjects, retention and replicas are not compared
  // with the settings.
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return {};
  }
  // Only a stream the server does not have is made; any other failure is
  // reported (a cluster without a leader answers nothing for a while).
  if (!comm::JetStreamNotFound(s, code)) return comm::JetStreamError(s, code).Wrap("stream info");
  const char* subjects[] = {"asset.added", "asset.removed"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 2;
  // Under work-queue retention the server removes a message once it is acknowledged, so the stream
  // holds just the unsettled events.
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas > 0 ? replicas : 1;
  si = nullptr;
  // Cleared so that an error of the add is not reported with the code left by the lookup.
  code = static_cast<jsErrCode>(0);
  s = js_AddStream(&si, js, &cfg, nullptr, &code);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  if (s == NATS_OK) return {};
  comm::Error err = comm::JetStreamError(s, code).Wrap("add stream");
  // Another instance may have made it in the meantime.
  if (!comm::StreamLookup(js, name)) return {};
  return err;
}

comm::Error EnsureAssetConsumer(jsCtx* js, const std::string& stream, const AssetConsumer& consumer) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.durable.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsConsumerInfo_Destroy(ci);
    return {};
  }
  if (!comm::JetStreamNotFound(s, code)) return comm::JetStreamError(s, code).Wrap("consumer info");
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = consumer.durable.c_str();
  cfg.FilterSubject = consumer.filter.c_str();
  cfg.DeliverPolicy = js_DeliverAll;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = consumer.ack_wait.count();
  cfg.ReplayPolicy = js_ReplayInstant;
  cfg.MaxAckPending = consumer.max_ack_pending;
  // Zero leaves the delivery limit as the config's initialisation set it.
  if (consumer.max_deliver > 0) cfg.MaxDeliver = consumer.max_deliver;
  ci = nullptr;
  code = static_cast<jsErrCode>(0);
  s = js_AddConsumer(&ci, js, stream.c_str(), &cfg, nullptr, &code);
  if (ci != nullptr) jsConsumerInfo_Destroy(ci);
  if (s == NATS_OK) return {};
  comm::Error err = comm::JetStreamError(s, code).Wrap("add consumer");
  ci = nullptr;
  // The add can fail because another instance created the consumer first, so finding it now counts
  // as success.
  if (js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.durable.c_str(), nullptr, nullptr) == NATS_OK) {
    jsConsumerInfo_Destroy(ci);
    return {};
  }
  return err;
}

std::shared_ptr<comm::NatsBus> NewNatsBus(const conf::AppConf& app, std::shared_ptr<Intake> intake) {
  std::vector<std::shared_ptr<comm::NatsStreamWather>> watchers;
  // The watcher has to exist before the connection, which takes it as an argument; an intake that
  // is not durable returns null and adds none.
  if (auto w = intake->Watcher()) watchers.push_back(w);
  auto [bus, err] = comm::NewNatsBus2(app.Nats.Url, ClampToInt(app.Nats.MaxReconnect),
                                      ClampToInt(app.Nats.ReconnDelaySecond), watchers, {});
  if (err) throw comm::Exception(err);
  g_center = bus;
  g_intake = intake;
  // Events the client drops past a subscription's pending limit never reach
  // the handlers; they are counted here.
  bus->SetDropHook([](const std::string& subject, int64_t dropped) {
    metrics::EventDropped(subject, "slow_consumer", static_cast<double>(dropped));
  });
  intake->Attach(*bus);
  db::SetCountObserver(metrics::CountMade);
  // The probe holds a weak reference, so it does not keep the intake alive and reports 0 once it
  // is gone.
  metrics::SetIntakeLagProbe([weak = std::weak_ptr<Intake>(intake)] {
    auto in = weak.lock();
    return in ? in->Lag() : 0.0;
  });
  // The server knows both subscriptions before start-up goes on.
  natsConnection_FlushTimeout(bus->Connection(), 2000);
  return g_center;
}

}  // namespace bus
