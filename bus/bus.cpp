#include "bus/bus.h"

#include <algorithm>
#include <climits>

#include "comm/nats_watcher.h"
#include "comm/output.h"

namespace bus {
namespace {

std::shared_ptr<comm::NatsBus> g_center;

constexpr int64_t kDefaultAckWaitSecond = 30;
constexpr const char* kDefaultDurable = "vorl-intake";
// The consumer's filter: both asset subjects.
constexpr const char* kAssetSubjects = "asset.*";

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

std::shared_ptr<comm::NatsStreamWather> StreamWatcher(const std::shared_ptr<Intake>& intake) {
  const conf::NatsConf& nats = intake->Settings();
  auto w = std::make_shared<comm::NatsStreamWather>();
  w->Stream = nats.Stream;
  w->Topic = kAssetSubjects;
  w->Queue = nats.Queue.empty() ? kDefaultDurable : nats.Queue;
  const int64_t ackWait = nats.AckWaitSecond > 0 ? nats.AckWaitSecond : kDefaultAckWaitSecond;
  w->AckWaitMinuteFloat = static_cast<double>(ackWait) / 60.0;
  w->MaxDeliver = nats.MaxDeliver > 0 ? nats.MaxDeliver : -1;
  w->Cb2 = [intake](natsMsg* m) { intake->StreamHandler(m); };
  return w;
}

void SetPendingLimits(natsSubscription* sub) {
  if (sub != nullptr) (void)natsSubscription_SetPendingLimits(sub, kPendingMessages, kPendingBytes);
}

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
  if (intake->Mode() == IntakeMode::kDurable) watchers.push_back(StreamWatcher(intake));
  auto [bus, err] = comm::NewNatsBus2(app.Nats.Url, ClampToInt(app.Nats.MaxReconnect),
                                      ClampToInt(app.Nats.ReconnDelaySecond), watchers, {});
  if (err) throw comm::Exception(err);
  g_center = bus;
  switch (intake->Mode()) {
    case IntakeMode::kEach:
      SetPendingLimits(bus->Subscribe("asset.added", [intake](natsMsg* m) { intake->AssetAddHandler(m); }).value);
      SetPendingLimits(
          bus->Subscribe("asset.removed", [intake](natsMsg* m) { intake->AssetRemoveHandler(m); }).value);
      break;
    case IntakeMode::kShared: {
      const std::string& queue = app.Nats.Queue;
      SetPendingLimits(
          bus->QueueSubscribe("asset.added", queue, [intake](natsMsg* m) { intake->AssetAddHandler(m); }).value);
      SetPendingLimits(
          bus->QueueSubscribe("asset.removed", queue, [intake](natsMsg* m) { intake->AssetRemoveHandler(m); })
              .value);
      break;
    }
    case IntakeMode::kDurable:
      if (comm::Error streamErr = EnsureAssetStream(*bus, app.Nats.Stream, app.Nats.StreamReplicas)) {
        comm::Println("intake stream err=>", app.Nats.Stream, streamErr);
        throw comm::Exception(streamErr.Wrap("asset event stream " + app.Nats.Stream));
      }
      break;
  }
  // The server knows both subscriptions before start-up goes on.
  natsConnection_FlushTimeout(bus->Connection(), 2000);
  return g_center;
}

}  // namespace bus
