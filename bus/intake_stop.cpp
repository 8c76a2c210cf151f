#include <algorithm>

#include "bus/intake.h"

namespace bus {

void Intake::Drain() {
  for (natsSubscription* sub : subs_) {
    if (sub != nullptr) (void)natsSubscription_Drain(sub);
  }
}

bool Intake::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (natsSubscription* sub : subs_) {
    if (sub == nullptr) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A subscription that was never drained (no connection then) has nothing to wait for.
    natsStatus s = natsSubscription_WaitForDrainCompletion(sub, std::max<int64_t>(left.count(), 1));
    if (s == NATS_TIMEOUT) all = false;
  }
  return all;
}

}  // namespace bus
