#include <algorithm>

#include "bus/intake.h"
#include "bus/intake_lane.h"
#include "comm/ack_words.h"

namespace bus {

void Intake::StartDrain() {
  closing_.store(true);
  for (natsSubscription* sub : subs_) {
    if (sub != nullptr) (void)natsSubscription_Drain(sub);
  }
  if (Mode() != IntakeMode::kDurable) return;
  // The stream keeps what is not stored: only the snapshots being stored
  // are finished, every other event goes back to the stream at once.
  for (const auto& lane : lanes_) {
    lane->Stop();
    for (const EventWork& w : lane->TakeLeft()) reply(w.reply, comm::ack::kRedeliver);
  }
}

bool Intake::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (natsSubscription* sub : subs_) {
    if (sub == nullptr) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A subscription that was never drained (no connection then) has nothing to wait for.
    natsStatus s = natsSubscription_WaitForDrainCompletion(sub, std::max<int64_t>(left.count(), 1));
    if (s == NATS_TIMEOUT) all = false;
  }
  for (const auto& lane : lanes_) all = lane->WaitIdle(deadline) && all;
  return all;
}

void Intake::CutShort() {
  for (const auto& lane : lanes_) lane->Stop();
}

}  // namespace bus
