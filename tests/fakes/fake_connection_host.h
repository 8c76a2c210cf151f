// A connection's host without a server: the test owns the engine and the
// options, and the chains handed to the handler threads wait in its queue
// until the test runs them.
#pragma once

#include <string>

#include "api/engine/connection_host.h"
#include "tests/fakes/fake_task_queue.h"

namespace fakes {

class FakeConnectionHost final : public api::engine::ConnectionHost {
 public:
  FakeConnectionHost(const api::engine::Engine& engine, const api::engine::ServerOptions& options)
      : ConnectionHost(engine, options, api::engine::Admission::Limits{}) {
    Advance(State::kServing);
  }

  bool Enqueue(const std::string& client, std::function<void()> task) override {
    return queue_.Enqueue(client, std::move(task));
  }
  void Dequeued(api::engine::Clock::duration) override {}

  FakeTaskQueue& Queue() { return queue_; }
  // The orderly stop has begun: answers close their connections.
  void BeginClosing() { Advance(State::kDraining); }
  api::engine::Admission::Slot Admit(const std::string& peer) { return Caps().Admit(peer); }

 private:
  FakeTaskQueue queue_;
};

}  // namespace fakes
