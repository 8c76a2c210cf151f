#pragma once

// The orderly stop of a part that takes work (the HTTP engine, the event
// intake): it stops taking, finishes what it holds, and what cannot finish
// in time is cut short. The life cycle drains its parts with DrainInOrder.

#include <chrono>
#include <vector>

namespace comm {

class Drainable {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Drainable() = default;

  // Takes no new work; what it holds goes on.
  virtual void StartDrain() = 0;
  virtual bool Draining() const = 0;
  // Until everything it holds is finished; false when some is left at
  // `deadline`.
  virtual bool WaitIdle(Clock::time_point deadline) = 0;
  // Ends the drain: what has not finished is answered or given up at once,
  // and nothing more is done.
  virtual void CutShort() = 0;
  // Whether it is cut short ahead of the deadline, so that what it cuts
  // can still be answered; otherwise at the deadline.
  virtual bool CutsAhead() const { return false; }
};

// Every part stops taking, in order, so that they drain side by side; then
// each in turn is waited for until its cut (`cutAt` for a part that cuts
// ahead, else `deadline`), cut short, and, when it was not idle by then,
// waited for until `deadline`. True when every part was idle in time.
bool DrainInOrder(const std::vector<Drainable*>& parts, Drainable::Clock::time_point cutAt,
                  Drainable::Clock::time_point deadline);

}  // namespace comm
