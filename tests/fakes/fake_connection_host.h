// A connection's host without a server: the test owns the engine and the
// options, and the chains handed to the handler threads wait here until the
// test runs them, each on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/connection_host.h"

namespace fakes {

class FakeConnectionHost final : public api::engine::ConnectionHost {
 public:
  FakeConnectionHost(const api::engine::Engine& engine, const api::engine::ServerOptions& options)
      : ConnectionHost(engine, options, api::engine::Admission::Limits{}) {
    Advance(State::kServing);
  }
  ~FakeConnectionHost() { JoinHandlers(); }

  bool Enqueue(const std::string&, std::function<void()> task) override {
    std::lock_guard lock(mu_);
    ++enqueued_;
    queued_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }
  void Dequeued(api::engine::Clock::duration) override {}

  // Waits up to `within` for a queued chain and starts the oldest on a
  // thread of its own; false when none came.
  bool RunNext(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [this] { return !queued_.empty(); })) return false;
    threads_.emplace_back(std::move(queued_.front()));
    queued_.pop_front();
    return true;
  }
  // Waits up to `within` until `n` chains have been queued so far.
  bool WaitQueued(size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return enqueued_ >= n; });
  }
  void JoinHandlers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // The orderly stop has begun: answers close their connections.
  void BeginClosing() { Advance(State::kDraining); }
  api::engine::Admission::Slot Admit(const std::string& peer) { return Caps().Admit(peer); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queued_;
  size_t enqueued_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace fakes
