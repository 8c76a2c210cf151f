/*
 * Hands each call to a queue served by a fixed set of threads while its caller waits on the job
 * and watches its context. mu_ guards the queue and the stop flag, and each job's own mutex guards
 * its state. Where both are held, mu_ is taken first.
 */
#include "db/deadline_calls.h"

#include <algorithm>
#include <chrono>

namespace db {
namespace {

// A finished job signals its caller; this only bounds how late a caller notices that its context
// ended, which signals nothing here.
constexpr auto kDonePoll = std::chrono::milliseconds(20);
// Past this many queued calls, those whose callers gave up are dropped
// (while every thread hangs on a store that does not answer, they would
// pile up with each request).
constexpr size_t kPruneAt = 256;

}  // namespace

struct DeadlineCalls::Job {
  enum class State { kQueued, kRunning, kDone, kAbandoned, kStopped };
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kQueued;
};

DeadlineCalls::DeadlineCalls(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) workers_.emplace_back([this] { Work(); });
}

DeadlineCalls::~DeadlineCalls() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  // The threads are joined, so a job left as queued would keep a caller without a context waiting
  // for ever.
  for (auto& job : queue_) {
    {
      std::lock_guard lock(job->mu);
      job->state = Job::State::kStopped;
    }
    job->cv.notify_all();
  }
}

comm::Error DeadlineCalls::Run(const comm::ContextPtr& ctx, std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return comm::Error("calls stopped");
    if (queue_.size() >= kPruneAt) {
      // With 256 queued and 250 given up, 6 stay and the new job makes 7; if none was given up,
      // the queue grows on.
      std::erase_if(queue_, [](const std::shared_ptr<Job>& queued) {
        std::lock_guard jobLock(queued->mu);
        return queued->state == Job::State::kAbandoned;
      });
    }
    queue_.push_back(job);
  }
  wake_.notify_one();
  std::unique_lock lock(job->mu);
  while (job->state == Job::State::kQueued || job->state == Job::State::kRunning) {
    if (ctx && ctx->Done()) {
      // Only a queued job can be withdrawn; a running one goes on and ends as kDone.
      if (job->state == Job::State::kQueued) job->state = Job::State::kAbandoned;
      return comm::Error(ctx->Reason());
    }
    job->cv.wait_for(lock, kDonePoll);
  }
  if (job->state == Job::State::kStopped) return comm::Error("calls stopped");
  return {};
}

size_t DeadlineCalls::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void DeadlineCalls::Work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard lock(job->mu);
      if (job->state == Job::State::kAbandoned) continue;
      job->state = Job::State::kRunning;
    }
    // Runs with no lock held, so the caller can still leave meanwhile.
    job->fn();
    {
      std::lock_guard lock(job->mu);
      job->state = Job::State::kDone;
    }
    job->cv.notify_all();
  }
}

}  // namespace db
