#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace api::engine {

// The threads that run the chains which may block, with their queue. The
// clients (peer addresses) with waiting work take turns, one task each, so
// that a client with many requests waits behind its own; and one client may
// keep at most its share of the queue waiting.
class HandlerPool {
 public:
  HandlerPool(size_t threads, size_t max_queued, size_t max_queued_per_client);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues task for `client`; false (nothing queued) when the queue or the
  // client's share of it is full.
  bool Post(const std::string& client, std::function<void()> task);
  // Runs what is queued, then ends the threads; returns once they have ended.
  void Join();
  size_t Queued() const;
  // As many tasks wait as may, over all clients.
  bool Full() const { return Queued() >= max_queued_; }

 private:
  void Work();

  const size_t max_queued_;
  const size_t max_queued_per_client_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> waiting_;
  std::deque<std::string> turns_;  // the clients with waiting tasks, the next one first
  size_t queued_ = 0;
  bool joining_ = false;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace api::engine
