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
  // A context that is also done once parent is or once deadline has passed
  // (Done() and Reason() see both; the waits below see its own Cancel only).
  static std::shared_ptr<Context> WithDeadline(std::shared_ptr<Context> parent,
                                               std::chrono::steady_clock::time_point deadline) {
    auto ctx = std::make_shared<Context>();
    ctx->parent_ = std::move(parent);
    ctx->deadline_ = deadline;
    ctx->has_deadline_ = true;
    return ctx;
  }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      if (done_.exchange(true)) return;
    }
    cv_.notify_all();
  }
  bool Done() const { return done_.load() || (parent_ && parent_->Done()) || PastDeadline(); }
  // The error text of a done context.
  const char* Reason() const {
    return !done_.load() && !(parent_ && parent_->Done()) && PastDeadline() ? "context deadline exceeded"
                                                                           : "context canceled";
  }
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
  bool PastDeadline() const { return has_deadline_ && std::chrono::steady_clock::now() >= deadline_; }

  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Context> parent_;
  std::chrono::steady_clock::time_point deadline_{};
  bool has_deadline_ = false;
};

using ContextPtr = std::shared_ptr<Context>;

// A shared pointer read and replaced from several threads. A mutex guards
// it: this toolchain's std::atomic<std::shared_ptr> (libstdc++ 12) releases
// its lock with relaxed order after a load, which leaves that load's read of
// the pointer unordered with the next store (ThreadSanitizer reports it).
template <class T>
class SharedCell {
 public:
  explicit SharedCell(std::shared_ptr<T> initial = nullptr) : value_(std::move(initial)) {}
  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The old value is released after the lock.
  void Store(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

// A cell holding the current context.
class ContextCell {
 public:
  explicit ContextCell(ContextPtr initial = Context::Make()) : ctx_(std::move(initial)) {}
  ContextPtr Load() const { return ctx_.Load(); }
  void Store(ContextPtr ctx) { ctx_.Store(std::move(ctx)); }

 private:
  SharedCell<Context> ctx_;
};

}  // namespace comm
