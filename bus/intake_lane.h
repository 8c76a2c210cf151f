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

#include "bus/intake.h"
#include "comm/context.h"
#include "db/model/database.h"
#include "db/shared_counts.h"
#include "db/store.h"

namespace bus {

// A library as one event's lookup read it, with its dump line; events that
// read the same record in a row share one.
struct LibraryRead {
  model::Database record;
  std::string dump;
};

struct EventWork {
  const char* action = "add";  // "add" or "remove"
  std::string subject;
  model::AssetEvent event;
  std::string reply;  // durable intake: where its acknowledgement goes
  std::chrono::steady_clock::time_point arrived;

  // Set by the preparing thread.
  std::shared_ptr<const LibraryRead> library;
  CountOutcome outcome{CountOutcome::kStored, nullptr};  // kStored: counting
  std::string refusedName;                               // a library name that is no database name
  std::string collection;
  db::CountTicket ticket;
};

// The count action of events that arrived before this call, first part:
// loads each library once for all of them (printing nothing yet; `last` is
// the previous read, shared when equal), takes for each event the
// definition whose Id is its DefId (the last of several), checks the
// library's name and asks the store for a fresh count. Sets the outcome of
// an event that stops here.
void PrepareAssetCounts(db::Store& store, std::vector<EventWork>& events, std::shared_ptr<const LibraryRead>& last);
// Its printed lines: the library dump, then, when a snapshot was built, its
// id (empty text when it was not stored), the rule and the snapshot.
void PrintAssetCount(const EventWork& work, const model::AssetCount* snapshot, const std::string& id);

class IntakeLane {
 public:
  // finish: called for each event, in order, once its snapshot is stored or
  // it is known that it will not be (ack, terminate, leave, metrics).
  // workingEvery: for the durable intake, how often the events held are
  // said to be still in work (zero: never), with `working`.
  struct Hooks {
    std::function<std::shared_ptr<db::Store>()> store;
    std::function<void(const EventWork&)> finish;
    std::function<void(const std::string& reply)> working;
    std::chrono::milliseconds workingEvery{0};
  };
  explicit IntakeLane(Hooks hooks);
  ~IntakeLane();
  IntakeLane(const IntakeLane&) = delete;
  IntakeLane& operator=(const IntakeLane&) = delete;

  // Queues an event; waits while the lane holds kPendingMessages events.
  void Push(EventWork work);
  // Arrival time of the oldest event not yet finished.
  std::optional<std::chrono::steady_clock::time_point> Oldest() const;
  // Waits until every event pushed so far is finished or the deadline
  // passes; true when all are.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Ends the lane: a batch being stored is finished, everything else is
  // left as it is (and later events with it). Idempotent.
  void Stop();
  // After Stop: the events that were not finished, in arrival order.
  std::vector<EventWork> TakeLeft();

 private:
  void Prepare();
  void Emit();
  // Says every event held is still in work, every hooks_.workingEvery.
  void KeepWorking();
  void EmitBatch(db::Store& store, std::vector<EventWork>& batch);

  Hooks hooks_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<EventWork> raw_;    // not looked up yet
  std::deque<EventWork> ready_;  // looked up, counting or known
  bool preparing_ = false;       // the preparer holds a batch
  std::chrono::steady_clock::time_point preparingSince_;
  bool emitting_ = false;        // the emitter holds a batch
  std::chrono::steady_clock::time_point emittingSince_;
  bool stopping_ = false;
  std::shared_ptr<const LibraryRead> last_;  // the preparing thread's last read
  comm::ContextPtr stopped_ = comm::Context::Make();  // cancelled by Stop
  std::mutex joinMu_;
  // Replies of the batches being looked up and being stored.
  std::vector<std::string> preparingReplies_, emittingReplies_;
  std::thread preparer_, emitter_, keeper_;
};

}  // namespace bus
