#include <string_view>

#include "bus/intake.h"
#include "comm/output.h"

namespace bus {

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

CountOutcome Intake::handle(const char* actionName, natsMsg* msg) {
  model::AssetEvent event;
  std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (comm::FromJson(data, event)) return CountOutcome::kUnstorable;
  return AssetCountAction(actionName, event, gate_->Wait());
}

void Intake::AssetAddHandler(natsMsg* msg) { (void)handle("add", msg); }
void Intake::AssetRemoveHandler(natsMsg* msg) { (void)handle("remove", msg); }

void Intake::StreamHandler(natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  CountOutcome outcome = CountOutcome::kUnstorable;
  if (subject == "asset.added") {
    outcome = handle("add", msg);
  } else if (subject == "asset.removed") {
    outcome = handle("remove", msg);
  }
  switch (outcome) {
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
