#pragma once

#include <functional>
#include <string>

namespace api::engine {

// Where the server hands the chains that may block: HandlerPool, or
// another queue in its place.
class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  // Queues task for `client`; false (nothing queued) when the queue or the
  // client's share of it is full.
  virtual bool Enqueue(const std::string& client, std::function<void()> task) = 0;
  // Runs what is queued, then ends its threads; returns once they have
  // ended. Nothing is queued after it.
  virtual void Shutdown() = 0;
  // A new client's task would wait long (readiness reports it).
  virtual bool Saturated() const = 0;
};

}  // namespace api::engine
