#pragma once

// Fresh counts of collections, shared by the callers that ask for the same
// collection at about the same time. A caller is only ever answered by a
// count whose query began after it asked: while a count of a collection is
// running, new callers for it wait for the next one, which then serves all
// of them. Per collection at most one count runs and one waits; counts of
// different collections run in parallel on a bounded set of workers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/context.h"
#include "comm/error.h"
#include "comm/time.h"

namespace db {

struct CountSettings {
  int Parallel = 8;    // counts running at once, over all collections
  bool Share = true;   // false: every caller gets a count of its own
};

// Called once per finished count: whether it succeeded, how many callers
// still held a ticket for it, and how long the query took.
using CountObserver = void (*)(bool ok, int callers, double seconds);
void SetCountObserver(CountObserver observer);

class SharedCounts;

// One count of one collection.
class CountRound {
 public:
  // Waits for the count; a done ctx ends the wait with its Reason()
  // (the count goes on for its other callers).
  comm::Result<int64_t> Wait(const comm::ContextPtr& ctx) const;
  bool Ready() const;
  // Waits at most `timeout` for the count; true when it is done.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Once done: when the count's query began, on the service clock (the zero
  // time for a count that was never made); it saw every write committed
  // before then.
  comm::Time Began() const;

 private:
  friend class SharedCounts;
  friend class CountTicket;
  void Finish(comm::Result<int64_t> result, comm::Time began = {});

  std::string db_, collection_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  comm::Result<int64_t> result_{0, {}};
  comm::Time began_;
  std::atomic<int> interest_{0};  // tickets alive; raised under the owner's mutex
};

// A caller's hold on a round; dropping it before the count began lets the
// count be skipped when no one else waits for it.
class CountTicket {
 public:
  CountTicket() = default;
  CountTicket(CountTicket&& other) noexcept = default;
  CountTicket& operator=(CountTicket&& other) noexcept {
    if (this != &other) {
      Release();
      round_ = std::move(other.round_);
    }
    return *this;
  }
  CountTicket(const CountTicket&) = delete;
  CountTicket& operator=(const CountTicket&) = delete;
  ~CountTicket() { Release(); }

  // A ticket answered at once with err, for a count that cannot be made.
  static CountTicket Failed(comm::Error err);

  explicit operator bool() const { return round_ != nullptr; }
  comm::Result<int64_t> Wait(const comm::ContextPtr& ctx) const { return round_->Wait(ctx); }
  bool Ready() const { return round_->Ready(); }
  bool WaitFor(std::chrono::milliseconds timeout) const { return round_->WaitFor(timeout); }
  comm::Time Began() const { return round_->Began(); }
  // Whether two tickets are answered by the same count.
  bool SameRound(const CountTicket& other) const { return round_ == other.round_; }

 private:
  friend class SharedCounts;
  explicit CountTicket(std::shared_ptr<CountRound> round) : round_(std::move(round)) {}
  void Release() {
    if (round_) round_->interest_.fetch_sub(1, std::memory_order_acq_rel);
    round_.reset();
  }

  std::shared_ptr<CountRound> round_;
};

class SharedCounts {
 public:
  using CountFn = std::function<comm::Result<int64_t>(const std::string& db, const std::string& collection)>;

  SharedCounts(CountFn count, CountSettings settings);
  // Stops the workers; counts not begun end with "counts stopped".
  ~SharedCounts();
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;

  // A ticket for a count of db.collection that begins after this call.
  CountTicket Count(const std::string& db, const std::string& collection);

  const CountSettings& Settings() const { return settings_; }

 private:
  using Key = std::pair<std::string, std::string>;
  struct State {
    std::shared_ptr<CountRound> running, waiting;
  };

  void Work();

  const CountFn count_;
  const CountSettings settings_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Key, State> states_;
  std::deque<std::shared_ptr<CountRound>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace db
