#include <chrono>
#include <string_view>
#include <thread>

#include "bus/intake.h"
#include "comm/output.h"
#include "db/failure.h"
#include "metrics/metrics.h"

namespace bus {
namespace {

constexpr int64_t kDefaultAckWaitSecond = 30;
constexpr int64_t kDefaultStartupWaitSecond = 30;
constexpr auto kStartupRetryPause = std::chrono::seconds(1);
// Unacknowledged events of the consumer the service makes.
constexpr int64_t kMaxAckPending = 65536;
constexpr const char* kDefaultDurable = "vorl-intake";
// The consumer's filter: both asset subjects.
constexpr const char* kAssetSubjects = "asset.*";

natsSubscription* WithPendingLimits(comm::Result<natsSubscription*> sub) {
  if (sub.value != nullptr) (void)natsSubscription_SetPendingLimits(sub.value, kPendingMessages, kPendingBytes);
  return sub.value;
}

}  // namespace

CountOutcome MongoFailure(const comm::Error& err) {
  if (db::ClassifyFailure(err) == db::Failure::kPermanent) return {CountOutcome::kUnstorable, "mongodb_refused", err};
  return {CountOutcome::kFailed, "mongodb_error", err};
}

void DatabaseGate::Open(std::shared_ptr<db::MongoDB> mongo) {
  {
    std::lock_guard lock(mu_);
    mongo_ = std::move(mongo);
  }
  opened_.notify_all();
}

std::shared_ptr<db::MongoDB> DatabaseGate::Wait() const {
  std::unique_lock lock(mu_);
  opened_.wait(lock, [this] { return mongo_ != nullptr; });
  return mongo_;
}

Intake::Intake(conf::NatsConf settings, std::shared_ptr<DatabaseGate> gate)
    : settings_(std::move(settings)), gate_(std::move(gate)) {}

IntakeMode Intake::Mode() const {
  if (!settings_.Stream.empty()) return IntakeMode::kDurable;
  if (!settings_.Queue.empty()) return IntakeMode::kShared;
  return IntakeMode::kEach;
}

void Intake::Attach(comm::NatsBus& bus) {
  auto self = shared_from_this();
  auto add = [self](natsMsg* m) { self->AssetAddHandler(m); };
  auto remove = [self](natsMsg* m) { self->AssetRemoveHandler(m); };
  switch (Mode()) {
    case IntakeMode::kEach:
      subs_ = {WithPendingLimits(bus.Subscribe("asset.added", add)),
               WithPendingLimits(bus.Subscribe("asset.removed", remove))};
      break;
    case IntakeMode::kShared:
      subs_ = {WithPendingLimits(bus.QueueSubscribe("asset.added", settings_.Queue, add)),
               WithPendingLimits(bus.QueueSubscribe("asset.removed", settings_.Queue, remove))};
      break;
    case IntakeMode::kDurable:
      if (comm::Error err = prepareDurable(bus)) {
        comm::Println("intake stream err=>", settings_.Stream, err);
        throw comm::Exception(err.Wrap("asset event stream " + settings_.Stream));
      }
      break;
  }
}

comm::Error Intake::prepareDurable(comm::NatsBus& bus) {
  const int64_t wait = settings_.StartupWaitSecond != 0 ? settings_.StartupWaitSecond : kDefaultStartupWaitSecond;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(wait, 0));
  const AssetConsumer wanted = consumer();
  for (;;) {
    auto [js, err] = bus.JetStream();
    if (!err) err = EnsureAssetStream(js.get(), settings_.Stream, settings_.StreamReplicas);
    if (!err) err = EnsureAssetConsumer(js.get(), settings_.Stream, wanted);
    if (!err || std::chrono::steady_clock::now() + kStartupRetryPause > deadline) return err;
    comm::Println("intake stream not ready, trying again=>", settings_.Stream, err);
    std::this_thread::sleep_for(kStartupRetryPause);
  }
}

AssetConsumer Intake::consumer() const {
  const int64_t ackWait = settings_.AckWaitSecond > 0 ? settings_.AckWaitSecond : kDefaultAckWaitSecond;
  return {.durable = settings_.Queue.empty() ? kDefaultDurable : settings_.Queue,
          .filter = kAssetSubjects,
          // As the watcher asks for it, so that it takes this consumer.
          .ack_wait = comm::MinutesDuration(static_cast<double>(ackWait) / 60.0),
          .max_ack_pending = kMaxAckPending,
          .max_deliver = settings_.MaxDeliver > 0 ? settings_.MaxDeliver : 0};
}

bool Intake::Up() const { return Mode() != IntakeMode::kDurable || consuming_.load() > 0; }

std::shared_ptr<comm::NatsStreamWather> Intake::Watcher() {
  if (Mode() != IntakeMode::kDurable) return nullptr;
  auto w = std::make_shared<comm::NatsStreamWather>();
  w->Stream = settings_.Stream;
  w->Topic = kAssetSubjects;
  w->Queue = settings_.Queue.empty() ? kDefaultDurable : settings_.Queue;
  const int64_t ackWait = settings_.AckWaitSecond > 0 ? settings_.AckWaitSecond : kDefaultAckWaitSecond;
  w->AckWaitMinuteFloat = static_cast<double>(ackWait) / 60.0;
  w->MaxDeliver = settings_.MaxDeliver > 0 ? settings_.MaxDeliver : -1;
  w->Cb2 = [self = shared_from_this()](natsMsg* m) { self->StreamHandler(m); };
  // A lost stream or consumer is made again as at start-up.
  w->Ensure = [self = shared_from_this()](jsCtx* js) {
    comm::Error err = EnsureAssetStream(js, self->settings_.Stream, self->settings_.StreamReplicas);
    if (!err) err = EnsureAssetConsumer(js, self->settings_.Stream, self->consumer());
    return err;
  };
  w->Consuming = [self = shared_from_this()](bool on) { self->consuming_.fetch_add(on ? 1 : -1); };
  return w;
}

CountOutcome Intake::handle(const char* actionName, natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  metrics::EventReceived(subject);
  model::AssetEvent event;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  CountOutcome outcome{CountOutcome::kUnstorable, "bad_json"};
  auto start = std::chrono::steady_clock::now();
  if (!comm::FromJson(data, event)) outcome = AssetCountAction(actionName, event, gate_->Wait());
  if (outcome.kind == CountOutcome::kStored) {
    metrics::EventStored(subject, std::chrono::steady_clock::now() - start);
  } else {
    metrics::EventDropped(subject, outcome.reason);
  }
  return outcome;
}

void Intake::AssetAddHandler(natsMsg* msg) { (void)handle("add", msg); }
void Intake::AssetRemoveHandler(natsMsg* msg) { (void)handle("remove", msg); }

void Intake::StreamHandler(natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  CountOutcome outcome{CountOutcome::kUnstorable, "unknown_subject"};
  if (subject == "asset.added") {
    outcome = handle("add", msg);
  } else if (subject == "asset.removed") {
    outcome = handle("remove", msg);
  }
  switch (outcome.kind) {
    case CountOutcome::kStored:
      if (comm::Error err = comm::NatsStatusError(natsMsg_Ack(msg, nullptr))) comm::Println("intake ack err=>", err);
      break;
    case CountOutcome::kUnstorable:
      if (outcome.err) {
        comm::Println("intake terminate event on", subject, "refused by MongoDB:", outcome.err);
      } else {
        comm::Println("intake terminate event on", subject);
      }
      (void)natsMsg_Term(msg, nullptr);
      break;
    case CountOutcome::kFailed:
      // Unacknowledged: the stream delivers it again after the ack wait.
      comm::Println("intake event left for redelivery on", subject);
      break;
  }
}

}  // namespace bus
