#pragma once

// The way of the events of one subscription through the intake, in arrival
// order. A preparing thread looks up each event's library and definition and
// asks the store for a fresh count (events of one definition that arrive
// while its count runs share the next one); an emitting thread takes the
// events whose counts are done from the front, stores their snapshots
// together and prints each event's lines, one event after another.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_work.h"
#include "bus/intake.h"
#include "bus/intake_store.h"
#include "comm/context.h"
#include "db/model/database.h"
#include "db/shared_counts.h"
#include "db/store.h"

namespace bus {

// A batch one of the lane's threads has taken off a queue and works on: when
// its oldest event arrived and the replies of its events, for the in-work
// notices. Each thread has its own; both are guarded by the lane's mutex.
class BatchInHand {
 public:
  void Hold(const std::vector<EventWork>& batch);
  void Release();
  bool Held() const { return held_; }
  std::chrono::steady_clock::time_point Since() const { return since_; }
  const std::vector<std::string>& Replies() const { return replies_; }

 private:
  bool held_ = false;
  std::chrono::steady_clock::time_point since_;
  std::vector<std::string> replies_;
};

class IntakeLane {
 public:
  // finish: called for each event, in order, once its snapshot is stored or
  // it is known that it will not be (ack, terminate, leave, metrics).
  // workingEvery: for the durable intake, how often the events held are
  // said to be still in work (zero: never), with `working`.
  // maxBytes: what the events held may take (EventWork::bytes) before Push
  // waits; one event is always taken.
  // retryAfter: above zero, an event that failed for now (kFailed) is
  // neither printed nor finished but kept, within maxBytes, and looked up
  // again after this pause (the plain intake's Nats.RetryFailedSecond).
  struct Hooks {
    std::function<std::shared_ptr<IntakeStore>()> store;
    std::function<void(const EventWork&)> finish;
    std::function<void(const std::string& reply)> working;
    std::chrono::milliseconds workingEvery{0};
    size_t maxBytes = kPendingBytes;
    std::chrono::milliseconds retryAfter{0};
    // Above 1,000 (with shared counts): the preparer waits until the events
    // looked up ahead leave room for this many of those waiting (at most
    // 8,192), then takes them all; else up to 1,000 whenever there is room.
    size_t prepareBatch = 1000;
  };
  explicit IntakeLane(Hooks hooks);
  ~IntakeLane();
  IntakeLane(const IntakeLane&) = delete;
  IntakeLane& operator=(const IntakeLane&) = delete;

  // Queues an event; waits while the lane holds kPendingMessages events not
  // looked up yet, or its events take hooks.maxBytes.
  void Push(EventWork work);
  // Arrival time of the oldest event not yet finished.
  std::optional<std::chrono::steady_clock::time_point> Oldest() const;
  // Waits until every event pushed so far is finished or the deadline
  // passes; true when all are.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Ends the lane: a batch being stored is finished, everything else is
  // left as it is (and later events with it). Idempotent.
  void Stop();
  // After Stop: the events that were not finished, in arrival order.
  std::vector<EventWork> TakeLeft();

 private:
  void Prepare();
  void Emit();
  // Prints and finishes the batches the emitter stored, in order.
  void Finish();
  // Says every event held is still in work, every hooks_.workingEvery.
  void KeepWorking();
  // A batch with its snapshots (none for an event that built none) and ids
  // (empty text where not stored).
  struct StoredBatch {
    std::vector<EventWork> events;
    std::vector<std::optional<model::AssetCount>> snapshots;
    std::vector<std::string> ids;
  };
  void StoreBatch(IntakeStore& store, StoredBatch& batch);
  // Prints each event's lines and finishes it; gives back its bytes, and the
  // finisher's hand when it was handed over.
  void FinishBatch(StoredBatch& batch, bool handed);
  // Back to raw_, before the rest, what is due to be tried again.
  void TakeDueRetries();

  Hooks hooks_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<EventWork> raw_;    // not looked up yet
  std::deque<EventWork> ready_;  // looked up, counting or known
  // Failed for now, with when to take them again (retryAfter).
  std::deque<std::pair<std::chrono::steady_clock::time_point, EventWork>> retry_;
  BatchInHand preparing_;        // the preparer's batch, being looked up
  BatchInHand emitting_;         // the emitter's batch, being stored
  // The finisher's batch, stored and being printed; handed over by the
  // emitter, which then stores the next one meanwhile.
  BatchInHand finishing_;
  StoredBatch finishingBatch_;
  bool emitterDone_ = false;
  size_t heldBytes_ = 0;         // of every event pushed and not finished
  size_t peakBytes_ = 0;         // the most held since the heap was last trimmed
  bool stopping_ = false;
  std::shared_ptr<const LibraryRead> last_;  // the preparing thread's last read
  comm::ContextPtr stopped_ = comm::Context::Make();  // cancelled by Stop
  std::mutex joinMu_;
  std::thread preparer_, emitter_, finisher_, keeper_;
};

}  // namespace bus
