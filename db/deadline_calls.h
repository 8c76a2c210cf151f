#pragma once

// Store operations of callers that may stop waiting: each runs on one of a
// few threads of its own, and its caller waits for it only as long as its
// context lasts (a request's deadline, its client gone). An operation the
// store does not answer goes on until the driver's own time-out, on that
// thread, while its caller has been answered. A call whose caller stopped
// waiting before it began is not made.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "comm/context.h"
#include "comm/error.h"

namespace db {

class DeadlineCalls {
 public:
  explicit DeadlineCalls(int threads);
  // Stops the threads after the calls that run; calls not begun end with
  // "calls stopped".
  ~DeadlineCalls();
  DeadlineCalls(const DeadlineCalls&) = delete;
  DeadlineCalls& operator=(const DeadlineCalls&) = delete;

  // fn's result, or ctx's Reason() once ctx is done first. fn must own
  // what it uses: it may run after this call has returned.
  template <class T>
  comm::Result<T> Call(const comm::ContextPtr& ctx, std::function<comm::Result<T>()> fn) {
    auto result = std::make_shared<std::optional<comm::Result<T>>>();
    comm::Error err = Run(ctx, [fn = std::move(fn), result] { result->emplace(fn()); });
    if (err) return {T{}, err};
    return std::move(**result);
  }

  // Calls waiting for a thread, given up ones included until they are
  // passed over or pruned.
  size_t Queued();

 private:
  struct Job;
  comm::Error Run(const comm::ContextPtr& ctx, std::function<void()> fn);
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace db
