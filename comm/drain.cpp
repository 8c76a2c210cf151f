/*
 * Drains parts against shared absolute times, so a slow part leaves less waiting time for later
 * ones.
 */
#include "comm/drain.h"

namespace comm {

bool DrainInOrder(const std::vector<Drainable*>& parts, Drainable::Clock::time_point cutAt,
                  Drainable::Clock::time_point deadline) {
  for (Drainable* part : parts) part->StartDrain();
  bool all = true;
  for (Drainable* part : parts) {
    bool idle = part->WaitIdle(part->CutsAhead() ? cutAt : deadline);
    part->CutShort();
    if (!idle) idle = part->WaitIdle(deadline);
    // One late part makes the result false, yet the rest are still cut short.
    all = idle && all;
  }
  return all;
}

}  // namespace comm
