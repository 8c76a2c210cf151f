/*
 * Runs queued tasks on a fixed set of threads and shares the threads out between clients. Enqueue
 * files a task under its client and gives the client a place in the line of turns. Each worker
 * picks the first client in line that may run, takes its oldest task and sends the client to the
 * back if more is waiting. Queue, turns and counters are guarded by mu_, which is released while a
 * task runs. Shutdown refuses new tasks, lets the waiting ones finish and joins the threads.
 */
#include "api/engine/handler_pool.h"

#include <algorithm>

namespace api::engine {

HandlerPool::HandlerPool(size_t threads, size_t max_queued, size_t max_queued_per_client, ThreadShare share)
    : threads_count_(std::max<size_t>(threads, 1)),
      max_queued_(max_queued),
      max_queued_per_client_(std::max<size_t>(max_queued_per_client, 1)),
      share_(share) {
  for (size_t i = 0; i < threads_count_; ++i) threads_.emplace_back([this] { Work(); });
}

HandlerPool::~HandlerPool() { Shutdown(); }

bool HandlerPool::Enqueue(const std::string& client, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (joining_ || queued_ >= max_queued_) return false;
    // Creates the entry of an unknown client. The limit per client is at least 1, so a new entry
    // passes the next check and no empty one stays behind.
    Client& mine = clients_[client];
    if (mine.waiting.size() >= max_queued_per_client_) return false;
    // A name stands in turns_ once, and only while its client has tasks waiting.
    if (mine.waiting.empty()) turns_.push_back(client);
    mine.waiting.push_back({std::move(task), Clock::now()});
    ++queued_;
  }
  cv_.notify_one();
  return true;
}

size_t HandlerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

bool HandlerPool::MayRun(const Client& client, size_t free) const {
  if (share_.most > 0 && client.running >= share_.most) return false;
  // With 4 threads and fair set, a lone client starts its first task at 4 free and its second at
  // 3, but not a third, as 2 running is not below 2 free.
  return !share_.fair || client.running == 0 || client.running < free;
}

std::deque<std::string>::iterator HandlerPool::NextInTurn() {
  if (running_ >= threads_count_) return turns_.end();
  const size_t free = threads_count_ - running_;
  return std::find_if(turns_.begin(), turns_.end(),
                      [this, free](const std::string& c) { return MayRun(clients_.at(c), free); });
}

bool HandlerPool::Saturated() const {
  std::lock_guard lock(mu_);
  if (queued_ >= max_queued_) return true;
  if (running_ < threads_count_) return false;
  const Clock::time_point starved = Clock::now() - share_.starved_after;
  for (const std::string& name : turns_) {
    const Client& c = clients_.at(name);
    // With 0 threads free, a fair share admits only clients that run nothing.
    if (MayRun(c, 0) && c.waiting.front().since <= starved) return true;
  }
  return false;
}

void HandlerPool::Work() {
  for (;;) {
    std::function<void()> task;
    std::string name;
    {
      std::unique_lock lock(mu_);
      auto next = turns_.end();
      // The predicate runs under the lock, so the iterator it stores stays valid until the erase
      // below. When joining, a worker leaves only once the queue is empty.
      cv_.wait(lock, [&] {
        next = NextInTurn();
        return next != turns_.end() || (joining_ && queued_ == 0);
      });
      if (next == turns_.end()) {
        lock.unlock();
        cv_.notify_all();
        return;
      }
      name = std::move(*next);
      turns_.erase(next);
      Client& mine = clients_.at(name);
      task = std::move(mine.waiting.front().task);
      mine.waiting.pop_front();
      ++mine.running;
      ++running_;
      --queued_;
      if (!mine.waiting.empty()) turns_.push_back(name);
    }
    task();
    // Destroys what the task captured outside the lock and before the thread counts as free.
    task = nullptr;
    bool more = false, joining = false;
    {
      std::lock_guard lock(mu_);
      --running_;
      auto it = clients_.find(name);
      // Drops idle clients, so that the map does not grow with each name ever seen.
      if (--it->second.running == 0 && it->second.waiting.empty()) clients_.erase(it);
      more = queued_ > 0;
      joining = joining_;
    }
    // A thread given back may let a client's waiting task run; once joining,
    // the others must see the queue run dry.
    if (joining) {
      cv_.notify_all();
    } else if (more) {
      cv_.notify_one();
    }
  }
}

void HandlerPool::Shutdown() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    joining_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace api::engine
