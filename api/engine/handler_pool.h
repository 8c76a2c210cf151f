#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/engine/task_queue.h"

namespace api::engine {

// How many threads one client may run at once.
struct ThreadShare {
  size_t most = 0;    // a bound of its own; 0: none
  bool fair = false;  // no more than the threads left free to the others (always one)
  // Every thread busy and a task that may run waiting this long: no new
  // client's request can be taken (Saturated).
  std::chrono::steady_clock::duration starved_after = std::chrono::seconds(1);
};

// The threads that run the chains which may block, with their queue. The
// clients with waiting work take turns, one task each, so that a client
// with many requests waits behind its own; one client may keep at most its
// share of the queue waiting, and run at most its share of the threads.
class HandlerPool final : public TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;
  HandlerPool(size_t threads, size_t max_queued, size_t max_queued_per_client, ThreadShare share = {});
  ~HandlerPool() override;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  bool Enqueue(const std::string& client, std::function<void()> task) override;
  void Shutdown() override;
  size_t Queued() const;
  // As many tasks wait as may, over all clients.
  bool Full() const { return Queued() >= max_queued_; }
  // Full, or every thread busy while a task that may run has waited
  // starved_after: a new client's request would wait that long too.
  bool Saturated() const override;

 private:
  struct Waiting {
    std::function<void()> task;
    Clock::time_point since;
  };
  struct Client {
    std::deque<Waiting> waiting;
    size_t running = 0;
  };
  void Work();
  // With `free` threads idle.
  bool MayRun(const Client& client, size_t free) const;
  // The first client in turn that may run a task now; turns_.end() when none.
  std::deque<std::string>::iterator NextInTurn();

  const size_t threads_count_;
  const size_t max_queued_;
  const size_t max_queued_per_client_;
  const ThreadShare share_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Client> clients_;
  std::deque<std::string> turns_;  // the clients with waiting tasks, the next one first
  size_t queued_ = 0;
  size_t running_ = 0;
  bool joining_ = false;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace api::engine
