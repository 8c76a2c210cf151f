#include <chrono>
#include <string_view>

#include "bus/intake.h"
#include "bus/intake_lane.h"
#include "comm/output.h"
#include "metrics/metrics.h"

namespace bus {
namespace {

constexpr int64_t kDefaultAckWaitSecond = 30;
constexpr const char* kDefaultDurable = "vorl-intake";
// The consumer's filter: both asset subjects.
constexpr const char* kAssetSubjects = "asset.*";

natsSubscription* WithPendingLimits(comm::Result<natsSubscription*> sub) {
  if (sub.value != nullptr) (void)natsSubscription_SetPendingLimits(sub.value, kPendingMessages, kPendingBytes);
  return sub.value;
}

}  // namespace

void DatabaseGate::Open(std::shared_ptr<db::Store> store) {
  {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
  }
  opened_.notify_all();
}

void DatabaseGate::Open(std::shared_ptr<db::MongoDB> mongo) {
  Open(mongo ? std::make_shared<db::Store>(std::move(mongo), db::CountSettings{}) : nullptr);
}

std::shared_ptr<db::Store> DatabaseGate::Wait() const {
  std::unique_lock lock(mu_);
  opened_.wait(lock, [this] { return store_ != nullptr; });
  return store_;
}

Intake::Intake(conf::NatsConf settings, std::shared_ptr<DatabaseGate> gate)
    : settings_(std::move(settings)), gate_(std::move(gate)) {
  IntakeLane::Hooks hooks;
  hooks.store = [g = gate_] { return g->Wait(); };
  hooks.finish = [this](const EventWork& w) { finish(w); };
  if (Mode() == IntakeMode::kDurable) {
    // Events held longer than a third of the ack wait are said to be in work,
    // so that the stream does not deliver them again meanwhile.
    const int64_t ackWait = settings_.AckWaitSecond > 0 ? settings_.AckWaitSecond : kDefaultAckWaitSecond;
    hooks.workingEvery = std::chrono::milliseconds(ackWait * 1000 / 3);
    hooks.working = [this](const std::string& subject) { reply(subject, "+WPI"); };
    lanes_.push_back(std::make_unique<IntakeLane>(hooks));
  } else {
    lanes_.push_back(std::make_unique<IntakeLane>(hooks));
    lanes_.push_back(std::make_unique<IntakeLane>(hooks));
  }
}

// The lanes' threads end before the rest of the intake goes.
Intake::~Intake() { lanes_.clear(); }

IntakeMode Intake::Mode() const {
  if (!settings_.Stream.empty()) return IntakeMode::kDurable;
  if (!settings_.Queue.empty()) return IntakeMode::kShared;
  return IntakeMode::kEach;
}

void Intake::Attach(comm::NatsBus& bus) {
  nc_ = bus.Connection();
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
  w->AckWaitMinuteFloat = static_cast<double>(ackWait) / 60.0;
  w->MaxDeliver = settings_.MaxDeliver > 0 ? settings_.MaxDeliver : -1;
  w->Cb2 = [self = shared_from_this()](natsMsg* m) { self->StreamHandler(m); };
  return w;
}

void Intake::take(const char* actionName, natsMsg* msg, size_t lane) {
  std::string_view subject = natsMsg_GetSubject(msg);
  metrics::EventReceived(subject);
  EventWork work;
  work.arrived = std::chrono::steady_clock::now();
  work.action = actionName;
  work.subject = subject;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (Mode() == IntakeMode::kDurable && natsMsg_GetReply(msg) != nullptr) work.reply = natsMsg_GetReply(msg);
  if (comm::FromJson(data, work.event)) {
    work.outcome = {CountOutcome::kUnstorable, "bad_json"};
    finish(work);
    return;
  }
  (void)gate_->Wait();  // events that come before the database handle wait for it
  lanes_[lane]->Push(std::move(work));
}

void Intake::reply(const std::string& subject, const char* word) {
  if (nc_ == nullptr || subject.empty()) return;
  if (comm::Error err = comm::NatsStatusError(natsConnection_PublishString(nc_, subject.c_str(), word)))
    comm::Println("intake ack err=>", err);
}

void Intake::finish(const EventWork& work) {
  const CountOutcome& outcome = work.outcome;
  if (outcome.kind == CountOutcome::kStored) {
    metrics::EventStored(work.subject, std::chrono::steady_clock::now() - work.arrived);
  } else {
    metrics::EventDropped(work.subject, outcome.reason);
  }
  if (Mode() != IntakeMode::kDurable) return;
  switch (outcome.kind) {
    case CountOutcome::kStored:
      reply(work.reply, "+ACK");
      break;
    case CountOutcome::kUnstorable:
      comm::Println("intake terminate event on", work.subject);
      reply(work.reply, "+TERM");
      break;
    case CountOutcome::kFailed:
      // Unacknowledged: the stream delivers it again after the ack wait.
      comm::Println("intake event left for redelivery on", work.subject);
      break;
  }
}

void Intake::AssetAddHandler(natsMsg* msg) { take("add", msg, 0); }
void Intake::AssetRemoveHandler(natsMsg* msg) { take("remove", msg, 1); }

void Intake::StreamHandler(natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  if (subject == "asset.added") return take("add", msg, 0);
  if (subject == "asset.removed") return take("remove", msg, 0);
  // Another subject of the stream: never an event, and not counted.
  comm::Println("intake terminate event on", subject);
  if (natsMsg_GetReply(msg) != nullptr) reply(natsMsg_GetReply(msg), "+TERM");
}

double Intake::Lag() const {
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& lane : lanes_) {
    auto t = lane->Oldest();
    if (t && (!oldest || *t < *oldest)) oldest = t;
  }
  if (!oldest) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - *oldest).count();
}

bool Intake::Drain(std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (const auto& lane : lanes_) all = lane->Drain(deadline) && all;
  return all;
}

}  // namespace bus
