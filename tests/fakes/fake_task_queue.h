// A task queue without threads of its own: what is queued waits until the
// test runs it, each task on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/task_queue.h"

namespace fakes {

class FakeTaskQueue final : public api::engine::TaskQueue {
 public:
  ~FakeTaskQueue() override { Shutdown(); }

  bool Enqueue(const std::string& client, std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    clients_.push_back(client);
    queued_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }
  // Runs what is still queued, and waits for every task started.
  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      for (auto& task : queued_) threads_.emplace_back(std::move(task));
      queued_.clear();
    }
    JoinHandlers();
  }
  bool Saturated() const override { return false; }

  // Waits up to `within` for a queued task and starts the oldest; false
  // when none came.
  bool RunNext(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [this] { return !queued_.empty(); })) return false;
    threads_.emplace_back(std::move(queued_.front()));
    queued_.pop_front();
    return true;
  }
  // Waits up to `within` until `n` tasks have been queued so far.
  bool WaitQueued(size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return clients_.size() >= n; });
  }
  // The client of each task queued so far, in order.
  std::vector<std::string> Clients() const {
    std::lock_guard lock(mu_);
    return clients_;
  }
  bool IsShut() const {
    std::lock_guard lock(mu_);
    return shut_;
  }
  void JoinHandlers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queued_;
  std::vector<std::string> clients_;
  std::vector<std::thread> threads_;
  bool shut_ = false;
};

}  // namespace fakes
