/*
 * Runs counts on a fixed set of worker threads and lets callers for the same collection share a
 * round. Count hands out a ticket on a round and queues it; Work takes it from the queue, runs the
 * count function without the lock and publishes the result with Finish, which wakes the waiters.
 * With sharing on, states_ holds a running and a waiting round per collection, and a waiting round
 * behind a running one is queued only when that one ends. The owner's mutex guards the queue and
 * the states, while each round has its own for its result.
 */
#include "db/shared_counts.h"

#include <algorithm>
#include <chrono>

namespace db {
namespace {

std::atomic<CountObserver> g_observer{nullptr};
// Cancelling a context does not signal the condition variable, so Wait looks at the context at
// this interval.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

}  // namespace

void SetCountObserver(CountObserver observer) { g_observer.store(observer); }

comm::Result<int64_t> CountRound::Wait(const comm::ContextPtr& ctx) const {
  std::unique_lock lock(mu_);
  // done_ is tested before the context, so a finished count is returned even to a caller whose
  // context is done.
  while (!done_) {
    if (!ctx) {
      cv_.wait(lock, [this] { return done_; });
      break;
    }
    if (ctx->Done()) return {0, comm::Error(ctx->Reason())};
    cv_.wait_for(lock, kCancelPoll);
  }
  return result_;
}

bool CountRound::Ready() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool CountRound::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

comm::Time CountRound::Began() const {
  std::lock_guard lock(mu_);
  return began_;
}

void CountRound::Finish(comm::Result<int64_t> result, comm::Time began) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    began_ = began;
    done_ = true;
  }
  // Notified after unlocking, so that woken waiters do not at once block on the mutex.
  cv_.notify_all();
}

CountTicket CountTicket::Failed(comm::Error err) {
  auto round = std::make_shared<CountRound>();
  // Stands for the ticket returned below, whose Release takes it off again.
  round->interest_.store(1);
  round->Finish({0, std::move(err)});
  return CountTicket(std::move(round));
}

SharedCounts::SharedCounts(CountFn count, CountSettings settings) : count_(std::move(count)), settings_(settings) {
  // A setting of 0 or less still gives one worker; with none, queued rounds would never be
  // answered.
  const int workers = std::max(1, settings_.Parallel);
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

SharedCounts::~SharedCounts() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A count already running is completed first. After the joins no worker touches the queue or the
  // states, so they are read without the lock.
  for (auto& t : workers_) t.join();
  // What never began: the queue, and the rounds waiting behind a running one.
  std::vector<std::shared_ptr<CountRound>> left(queue_.begin(), queue_.end());
  // A waiting round may be in the queue as well; the search keeps it from being finished twice.
  for (auto& [key, state] : states_)
    if (state.waiting && std::find(left.begin(), left.end(), state.waiting) == left.end()) left.push_back(state.waiting);
  for (auto& round : left) round->Finish({0, comm::Error("counts stopped")});
}

CountTicket SharedCounts::Count(const std::string& db, const std::string& collection) {
  std::unique_lock lock(mu_);
  auto make = [&] {
    auto round = std::make_shared<CountRound>();
    round->db_ = db;
    round->collection_ = collection;
    return round;
  };
  std::shared_ptr<CountRound> round;
  bool enqueue = false;
  if (stopping_) {
    round = make();
    round->Finish({0, comm::Error("counts stopped")});
  } else if (!settings_.Share) {
    round = make();
    enqueue = true;
  } else {
    State& state = states_[Key{db, collection}];
    if (!state.waiting) {
      state.waiting = make();
      // If A is running when B and C ask, B makes the waiting round and C joins it. It is not
      // queued here, since the worker that ends A does that; queueing it now could run two counts
      // of one collection at once.
      enqueue = !state.running;
    }
    round = state.waiting;
  }
  // Raised before the mutex is released, so a worker cannot take the round and see no interest in
  // it.
  round->interest_.fetch_add(1, std::memory_order_acq_rel);
  if (enqueue) queue_.push_back(round);
  lock.unlock();
  if (enqueue) wake_.notify_one();
  return CountTicket(std::move(round));
}

void SharedCounts::Work() {
  for (;;) {
    std::shared_ptr<CountRound> round;
    bool skip = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      round = std::move(queue_.front());
      queue_.pop_front();
      // Nobody holds a ticket any more: the count is not made.
      skip = round->interest_.load(std::memory_order_acquire) == 0;
      if (settings_.Share) {
        auto it = states_.find(Key{round->db_, round->collection_});
        // Cleared under the same lock as the interest check, so no caller can join a round after
        // it was chosen to be skipped or started.
        it->second.waiting = nullptr;
        if (skip) {
          if (!it->second.running) states_.erase(it);
        } else {
          it->second.running = round;  // from here on new callers wait for the next count
        }
      }
    }
    if (skip) {
      round->Finish({0, comm::Error("context canceled")});
      continue;
    }
    // Taken before the query is sent, so the reported time is never later than its real start.
    const comm::Time stamp = comm::Time::Now();
    const auto began = std::chrono::steady_clock::now();
    comm::Result<int64_t> result = count_(round->db_, round->collection_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const int callers = round->interest_.load(std::memory_order_acquire);
    bool woke = false;
    if (settings_.Share) {
      std::lock_guard lock(mu_);
      auto it = states_.find(Key{round->db_, round->collection_});
      // The state moves on before Finish wakes anyone, so a caller that asks again after its
      // answer does not find this round still marked as running.
      it->second.running = nullptr;
      if (it->second.waiting) {
        queue_.push_back(it->second.waiting);
        woke = true;
      } else {
        states_.erase(it);
      }
    }
    if (woke) wake_.notify_one();
    const bool ok = !result.err;
    round->Finish(std::move(result), stamp);
    if (auto observe = g_observer.load()) observe(ok, callers, seconds);
  }
}

}  // namespace db
