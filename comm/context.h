#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace comm {

// A cancellable context: an atomic flag with cancel(). Cancelling is safe from
// any thread and cancelling twice is harmless.
class Context {
 public:
  static std::shared_ptr<Context> Make() { return std::make_shared<Context>(); }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      if (done_.exchange(true)) return;
    }
    cv_.notify_all();
  }
  bool Done() const { return done_.load(); }
  // Waits until cancelled or the timeout passes; true when cancelled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_.load(); });
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(); });
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

using ContextPtr = std::shared_ptr<Context>;

// A cell holding the current context, read and replaced atomically.
class ContextCell {
 public:
  explicit ContextCell(ContextPtr initial = Context::Make()) : ctx_(std::move(initial)) {}
  ContextPtr Load() const { return ctx_.load(); }
  void Store(ContextPtr ctx) { ctx_.store(std::move(ctx)); }

 private:
  std::atomic<ContextPtr> ctx_;
};

}  // namespace comm
