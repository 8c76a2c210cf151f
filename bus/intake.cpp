/*
 * Takes asset events off NATS and passes them to lanes, whose threads do the counting, so that a
 * delivery does not wait for its count. A message goes from its handler through take into a lane,
 * and comes back through the finish hook, which records the metrics and, for a durable intake,
 * answers the stream. Attach must run before events arrive, since it sets the connection the
 * answers use. DatabaseGate holds events back until a store is there.
 */
#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "bus/intake.h"
#include "bus/asset_action.h"
#include "bus/intake_lane.h"
#include "comm/ack_words.h"
#include "comm/output.h"
#include "db/failure.h"
#include "metrics/metrics.h"

namespace bus {
namespace {

constexpr int64_t kDefaultAckWaitSecond = 30;

// Shared by the consumer, the watcher and the lane's in-work interval, which have to agree on the
// ack wait. Zero and negative settings give the default.
int64_t AckWaitSeconds(const conf::NatsConf& s) {
  return s.AckWaitSecond > 0 ? s.AckWaitSecond : kDefaultAckWaitSecond;
}
constexpr int64_t kDefaultStartupWaitSecond = 30;
constexpr auto kStartupRetryPause = std::chrono::seconds(1);
// Unacknowledged events of the consumer the service makes.
constexpr int64_t kMaxAckPending = 65536;
constexpr const char* kDefaultDurable = "vorl-intake";
// The consumer's filter: both asset subjects.
constexpr const char* kAssetSubjects = "asset.*";
// Events asked for by one pull request of the watcher, and the most bytes
// of them.
constexpr int64_t kDefaultFetchBatch = 1024;
constexpr int64_t kDefaultFetchMaxBytes = 1024 * 1024;
// Events one lookup and one round of counts prepare in a backlog.
constexpr size_t kDefaultPrepareBatch = 6144;

// Batch is capped at kPendingMessages before it is narrowed to int. FetchMaxBytes has three cases:
// a positive value is used as it is, 0 gives the default of 1048576 bytes, and a negative one,
// such as -1, passes 0 on.
comm::StreamFetch FetchOf(const conf::NatsConf& s) {
  comm::StreamFetch f;
  const int64_t batch = s.FetchBatch > 0 ? s.FetchBatch : kDefaultFetchBatch;
  f.Batch = static_cast<int>(std::min<int64_t>(batch, kPendingMessages));
  f.MaxBytes = s.FetchMaxBytes > 0 ? s.FetchMaxBytes : s.FetchMaxBytes < 0 ? 0 : kDefaultFetchMaxBytes;
  return f;
}

// The clamp keeps a large 64-bit setting from wrapping when it is narrowed to int.
int PendingMessagesOf(const conf::NatsConf& s) {
  return s.PendingMessages > 0 ? static_cast<int>(std::min<int64_t>(s.PendingMessages, INT32_MAX))
                               : kSubscriptionPendingMessages;
}

}  // namespace

// The labels go to the drop metric, so changing one renames a series. The switch has no default,
// which lets the compiler warn about a reason without a label; the last return serves values
// outside the enum.
const char* DropLabel(DropReason reason) {
  switch (reason) {
    case DropReason::kNone: return "";
    case DropReason::kBadJson: return "bad_json";
    case DropReason::kUnknownLibrary: return "unknown_library";
    case DropReason::kUnknownDefinition: return "unknown_definition";
    case DropReason::kInvalidLibraryName: return "invalid_library_name";
    case DropReason::kInvalidCollectionName: return "invalid_collection_name";
    case DropReason::kOversizedId: return "oversized_id";
    case DropReason::kMongoRefused: return "mongodb_refused";
    case DropReason::kMongoError: return "mongodb_error";
  }
  return "";
}

// Decides between giving up and trying again: finish terminates a kUnstorable event at the stream
// but leaves a kFailed one for redelivery. Whatever is not classified as permanent counts as worth
// another try.
CountOutcome MongoFailure(const comm::Error& err) {
  if (db::ClassifyFailure(err) == db::Failure::kPermanent)
    return {CountOutcome::kUnstorable, DropReason::kMongoRefused, err};
  return {CountOutcome::kFailed, DropReason::kMongoError, err};
}

// Waiters are woken after the lock is released, so they do not wake only to block on it.
void DatabaseGate::Open(std::shared_ptr<db::Store> store) {
  {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
  }
  opened_.notify_all();
}

// A null handle becomes a null store, which leaves the waiters waiting.
void DatabaseGate::Open(std::shared_ptr<db::MongoDB> mongo) {
  Open(mongo ? std::make_shared<db::Store>(std::move(mongo), db::CountSettings{}) : nullptr);
}

// Has no timeout. The shared_ptr returned keeps the store alive for the caller even if Open
// replaces it later.
std::shared_ptr<db::Store> DatabaseGate::Wait() const {
  std::unique_lock lock(mu_);
  opened_.wait(lock, [this] { return store_ != nullptr; });
  return store_;
}

// A durable intake gets one lane for both subjects; the other modes get lane 0 for added and lane
// 1 for removed assets, the indexes the handlers pass to take. The finish and working hooks hold a
// bare this, so no lane may outlive the intake.
Intake::Intake(conf::NatsConf settings, std::shared_ptr<DatabaseGate> gate)
    : settings_(std::move(settings)), gate_(std::move(gate)) {
  IntakeLane::Hooks hooks;
  // Captures the member, as the parameter has been moved from. Calling the hook blocks until the
  // gate is open.
  hooks.store = [g = gate_]() -> std::shared_ptr<IntakeStore> { return std::make_shared<StoreIntake>(g->Wait()); };
  hooks.finish = [this](const EventWork& w) { finish(w); };
  hooks.prepareBatch = settings_.PrepareBatch > 0 ? static_cast<size_t>(settings_.PrepareBatch) : kDefaultPrepareBatch;
  if (Mode() == IntakeMode::kDurable) {
    // Events held longer than a third of the ack wait are said to be in work,
    // so that the stream does not deliver them again meanwhile.
    hooks.workingEvery = std::chrono::milliseconds(AckWaitSeconds(settings_) * 1000 / 3);
    hooks.working = [this](const std::string& subject) { reply(subject, comm::ack::kInProgress); };
    lanes_.push_back(std::make_unique<IntakeLane>(hooks));
  } else {
    // Set only here, because without a stream nothing delivers a failed event again.
    if (settings_.RetryFailedSecond > 0) hooks.retryAfter = std::chrono::seconds(settings_.RetryFailedSecond);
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
  // Set before subscribing, since reply drops its word without a connection.
  nc_ = bus.Connection();
  auto self = shared_from_this();
  auto add = [self](natsMsg* m) { self->AssetAddHandler(m); };
  auto remove = [self](natsMsg* m) { self->AssetRemoveHandler(m); };
  // A failed subscription comes as null and is kept as null, without limits.
  auto limited = [limit = PendingMessagesOf(settings_)](comm::Result<natsSubscription*> sub) {
    if (sub.value != nullptr) (void)natsSubscription_SetPendingLimits(sub.value, limit, kPendingBytes);
    return sub.value;
  };
  switch (Mode()) {
    case IntakeMode::kEach:
      subs_ = {limited(bus.Subscribe("asset.added", add)),
               limited(bus.Subscribe("asset.removed", remove))};
      break;
    case IntakeMode::kShared:
      subs_ = {limited(bus.QueueSubscribe("asset.added", settings_.Queue, add)),
               limited(bus.QueueSubscribe("asset.removed", settings_.Queue, remove))};
      break;
    case IntakeMode::kDurable:
      if (comm::Error err = prepareDurable(bus)) {
        comm::Println("intake stream err=>", settings_.Stream, err);
        throw comm::Exception(err.Wrap("asset event stream " + settings_.Stream));
      }
      break;
  }
}

// Tries stream and consumer until both are there or another pause would pass the deadline, then
// returns the last error. A StartupWaitSecond of 0 means the default of 30 seconds; a negative one
// is raised to 0 and gives a single try. A setting of 1 also gives one try, as the time the try
// took already puts the next pause past the deadline.
comm::Error Intake::prepareDurable(comm::NatsBus& bus) {
  const int64_t wait = settings_.StartupWaitSecond != 0 ? settings_.StartupWaitSecond : kDefaultStartupWaitSecond;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(wait, 0));
  const AssetConsumer wanted = consumer();
  for (;;) {
    auto [js, err] = bus.JetStream();
    if (!err) err = EnsureAssetStream(js.get(), settings_.Stream, settings_.StreamReplicas);
    // The consumer belongs to the stream, so it comes second and is skipped when the stream
    // failed.
    if (!err) err = EnsureAssetConsumer(js.get(), settings_.Stream, wanted);
    if (!err || std::chrono::steady_clock::now() + kStartupRetryPause > deadline) return err;
    comm::Println("intake stream not ready, trying again=>", settings_.Stream, err);
    std::this_thread::sleep_for(kStartupRetryPause);
  }
}

// Name, filter and ack wait must match what Watcher sets. An unset MaxDeliver is 0 here and -1
// there.
AssetConsumer Intake::consumer() const {
  return {.durable = settings_.Queue.empty() ? kDefaultDurable : settings_.Queue,
          .filter = kAssetSubjects,
          // As the watcher asks for it, so that it takes this consumer.
          .ack_wait = comm::MinutesDuration(static_cast<double>(AckWaitSeconds(settings_)) / 60.0),
          .max_ack_pending = kMaxAckPending,
          .max_deliver = settings_.MaxDeliver > 0 ? settings_.MaxDeliver : 0};
}

// consuming_ is a count that the watcher's Consuming callback raises and lowers, not a flag.
bool Intake::Up() const { return Mode() != IntakeMode::kDurable || consuming_.load() > 0; }

// Null unless the intake is durable. The callbacks other than Finish hold a strong reference, so
// the intake lives at least as long as they do.
std::shared_ptr<comm::NatsStreamWather> Intake::Watcher() {
  if (Mode() != IntakeMode::kDurable) return nullptr;
  auto w = std::make_shared<comm::NatsStreamWather>();
  w->Stream = settings_.Stream;
  w->Topic = kAssetSubjects;
  w->Queue = settings_.Queue.empty() ? kDefaultDurable : settings_.Queue;
  w->AckWaitMinuteFloat = static_cast<double>(AckWaitSeconds(settings_)) / 60.0;
  w->MaxDeliver = settings_.MaxDeliver > 0 ? settings_.MaxDeliver : -1;
  w->Cb2 = [self = shared_from_this()](natsMsg* m) { self->StreamHandler(m); };
  // The events held are finished or handed back before the connection closes.
  w->Finish = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->StartDrain();
  };
  // A lost stream or consumer is made again as at start-up.
  w->Ensure = [self = shared_from_this()](jsCtx* js) {
    comm::Error err = EnsureAssetStream(js, self->settings_.Stream, self->settings_.StreamReplicas);
    if (!err) err = EnsureAssetConsumer(js, self->settings_.Stream, self->consumer());
    return err;
  };
  w->Consuming = [self = shared_from_this()](bool on) { self->consuming_.fetch_add(on ? 1 : -1); };
  // A start after a reconnect can meet a cluster still electing its leaders.
  w->RetryStart = true;
  w->Fetch = FetchOf(settings_);
  return w;
}

// Runs on the thread that delivers the message. Subject and reply are copied into the work because
// the lane answers after this call, when the message may be gone. The lane index must exist: a
// durable intake has only 0.
void Intake::take(AssetAction action, natsMsg* msg, size_t lane) {
  std::string_view subject = natsMsg_GetSubject(msg);
  metrics::EventReceived(subject);
  EventWork work;
  // Taken before parsing and the gate, so the stored latency includes the wait for the database
  // and the time in the lane.
  work.arrived = std::chrono::steady_clock::now();
  work.action = action;
  work.subject = subject;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (Mode() == IntakeMode::kDurable && natsMsg_GetReply(msg) != nullptr) work.reply = natsMsg_GetReply(msg);
  if (comm::FromJson(data, work.event)) {
    work.outcome = {CountOutcome::kUnstorable, DropReason::kBadJson};
    // Bad JSON is settled at once, without waiting for the database or taking room in a lane.
    finish(work);
    return;
  }
  work.oversized = ClearOversizedIds(work.event);
  (void)gate_->Wait();  // events that come before the database handle wait for it
  lanes_[lane]->Push(std::move(work));
}

// Answers by publishing the word to the message's reply subject, which needs no natsMsg and so
// works from a lane's thread. A failed publish is only logged; an event whose acknowledgement is
// lost comes again after the ack wait.
void Intake::reply(const std::string& subject, const char* word) {
  if (nc_ == nullptr || subject.empty()) return;
  if (comm::Error err = comm::NatsStatusError(natsConnection_PublishString(nc_, subject.c_str(), word)))
    comm::Println("intake ack err=>", err);
}

// Called by take for bad JSON and by the lanes for the rest. A kFailed event counts as dropped in
// the metrics even though the stream will deliver it again, and that delivery counts as received
// once more.
void Intake::finish(const EventWork& work) {
  const CountOutcome& outcome = work.outcome;
  if (outcome.kind == CountOutcome::kStored) {
    metrics::EventStored(work.subject, std::chrono::steady_clock::now() - work.arrived);
  } else {
    metrics::EventDropped(work.subject, DropLabel(outcome.reason));
  }
  if (Mode() != IntakeMode::kDurable) return;
  switch (outcome.kind) {
    case CountOutcome::kStored:
      reply(work.reply, comm::ack::kAck);
      break;
    case CountOutcome::kUnstorable:
      if (outcome.err) {
        // The error text can quote stored data, so control characters are escaped before it
        // reaches the log.
        comm::Println("intake terminate event on", work.subject, "refused by MongoDB:", comm::EscapeControls(comm::Text(outcome.err)));
      } else {
        comm::Println("intake terminate event on", work.subject);
      }
      reply(work.reply, comm::ack::kTerminate);
      break;
    case CountOutcome::kFailed:
      // Unacknowledged: the stream delivers it again after the ack wait.
      comm::Println("intake event left for redelivery on", work.subject);
      break;
  }
}

void Intake::AssetAddHandler(natsMsg* msg) { take(AssetAction::kAdd, msg, 0); }
void Intake::AssetRemoveHandler(natsMsg* msg) { take(AssetAction::kRemove, msg, 1); }

void Intake::StreamHandler(natsMsg* msg) {
  // Stopping: back to the stream for another instance, without waiting for
  // the ack wait.
  if (closing_.load()) {
    (void)natsMsg_Nak(msg, nullptr);
    return;
  }
  std::string_view subject = natsMsg_GetSubject(msg);
  if (subject == "asset.added") return take(AssetAction::kAdd, msg, 0);
  // Lane 0 again, as both subjects share the durable intake's single lane.
  if (subject == "asset.removed") return take(AssetAction::kRemove, msg, 0);
  // Another subject of the stream: never an event, and not counted.
  comm::Println("intake terminate event on", subject);
  if (natsMsg_GetReply(msg) != nullptr) reply(natsMsg_GetReply(msg), comm::ack::kTerminate);
}

// Age in seconds of the oldest event any lane reports, 0 when none does. With lanes whose oldest
// events arrived 2 and 5 seconds ago the result is 5.
double Intake::Lag() const {
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& lane : lanes_) {
    auto t = lane->Oldest();
    if (t && (!oldest || *t < *oldest)) oldest = t;
  }
  if (!oldest) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - *oldest).count();
}

}  // namespace bus
