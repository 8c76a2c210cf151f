/*
 * Receives asset events from NATS, has each one counted on the thread that delivers it, and
 * reports the result. Attach subscribes the two subjects for plain and queue group delivery; for a
 * durable intake it only makes sure of the stream, and Watcher supplies the callback. All
 * deliveries meet in handle, which waits at the DatabaseGate until a database is there. Only
 * StreamHandler uses the outcome it returns, to settle the message with the stream.
 */
#include <chrono>
#include <string_view>

#include "bus/intake.h"
#include "comm/output.h"
#include "metrics/metrics.h"

namespace bus {
namespace {

constexpr int64_t kDefaultAckWaitSecond = 30;
constexpr const char* kDefaultDurable = "vorl-intake";
// The consumer's filter: both asset subjects.
constexpr const char* kAssetSubjects = "asset.*";

// A null subscription passes through unchanged. The limits bound what the client library queues
// for a slow handler; beyond them it drops messages.
natsSubscription* WithPendingLimits(comm::Result<natsSubscription*> sub) {
  if (sub.value != nullptr) (void)natsSubscription_SetPendingLimits(sub.value, kPendingMessages, kPendingBytes);
  return sub.value;
}

}  // namespace

void DatabaseGate::Open(std::shared_ptr<db::MongoDB> mongo) {
  {
    std::lock_guard lock(mu_);
    mongo_ = std::move(mongo);
  }
  opened_.notify_all();
}

// Blocks without a timeout until Open has stored a handle that is not null; afterwards it returns
// at once. The predicate also covers an Open that came before the wait.
std::shared_ptr<db::MongoDB> DatabaseGate::Wait() const {
  std::unique_lock lock(mu_);
  opened_.wait(lock, [this] { return mongo_ != nullptr; });
  return mongo_;
}

Intake::Intake(conf::NatsConf settings, std::shared_ptr<DatabaseGate> gate)
    : settings_(std::move(settings)), gate_(std::move(gate)) {}

// Stream wins over Queue: with both set the mode is kDurable, and Queue then names the consumer in
// Watcher.
IntakeMode Intake::Mode() const {
  if (!settings_.Stream.empty()) return IntakeMode::kDurable;
  if (!settings_.Queue.empty()) return IntakeMode::kShared;
  return IntakeMode::kEach;
}

void Intake::Attach(comm::NatsBus& bus) {
  // The callbacks own a reference, so the intake outlives its subscriptions' use of it. It must
  // already be held by a shared_ptr here.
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
      if (comm::Error err = EnsureAssetStream(bus, settings_.Stream, settings_.StreamReplicas)) {
        comm::Println("intake stream err=>", settings_.Stream, err);
        throw comm::Exception(err.Wrap("asset event stream " + settings_.Stream));
      }
      break;
  }
}

std::shared_ptr<comm::NatsStreamWather> Intake::Watcher() {
  if (Mode() != IntakeMode::kDurable) return nullptr;
  auto w = std::make_shared<comm::NatsStreamWather>();
  w->Stream = settings_.Stream;
  w->Topic = kAssetSubjects;
  w->Queue = settings_.Queue.empty() ? kDefaultDurable : settings_.Queue;
  const int64_t ackWait = settings_.AckWaitSecond > 0 ? settings_.AckWaitSecond : kDefaultAckWaitSecond;
  // The watcher takes minutes, so the default of 30 seconds becomes 0.5.
  w->AckWaitMinuteFloat = static_cast<double>(ackWait) / 60.0;
  w->MaxDeliver = settings_.MaxDeliver > 0 ? settings_.MaxDeliver : -1;
  w->Cb2 = [self = shared_from_this()](natsMsg* m) { self->StreamHandler(m); };
  // A start after a reconnect can meet a cluster still electing its leaders.
  w->RetryStart = true;
  return w;
}

CountOutcome Intake::handle(const char* actionName, natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  metrics::EventReceived(subject);
  model::AssetEvent event;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  // This outcome stands when the JSON does not parse; such an event never waits for the database.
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

// The message is acknowledged only after its snapshot is stored, so a crash before that leads to
// another delivery. An event that can never be stored is terminated instead, as delivering it
// again would not help. A subject other than the two skips handle and thus the metrics, and is
// terminated as well.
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
      comm::Println("intake terminate event on", subject);
      (void)natsMsg_Term(msg, nullptr);
      break;
    case CountOutcome::kFailed:
      // Unacknowledged: the stream delivers it again after the ack wait.
      comm::Println("intake event left for redelivery on", subject);
      break;
  }
}

}  // namespace bus
