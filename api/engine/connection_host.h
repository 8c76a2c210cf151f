#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "api/engine/admission.h"
#include "api/engine/engine.h"
#include "api/engine/socket.h"

namespace api::engine {

// What a connection needs of the server that serves it. What every request
// reads (the options, the routes, the caps, whether the server is closing)
// is held here and read without a virtual call, as inline routes must stay
// cheap; the hand-off to the handler threads goes through the virtual
// functions.
class ConnectionHost {
 public:
  enum class State {
    kReady,     // listening maybe, not serving yet
    kServing,
    kDraining,  // stopping in order: answers close their connections
    kStopped,
  };
  // What a connection still waiting for its first request is given once
  // the server is closing.
  static constexpr std::chrono::milliseconds kFirstRequestGrace{250};

  const ServerOptions& Options() const { return options_; }
  Admission& Caps() { return admission_; }
  Runs Prepare(RequestContext& ctx) const { return engine_.Prepare(ctx); }
  bool Closing() const { return state_.load() >= State::kDraining; }
  bool Stopped() const { return state_.load() == State::kStopped; }

  // Queues a chain for a handler thread; false when the queue (or the
  // client's share of it) is full.
  virtual bool Enqueue(const std::string& client, std::function<void()> task) = 0;
  // A queued chain is about to run after `waited` in the queue.
  virtual void Dequeued(Clock::duration waited) = 0;

 protected:
  ConnectionHost(const Engine& engine, const ServerOptions& options, Admission::Limits limits)
      : engine_(engine), options_(options), admission_(std::move(limits)) {}
  ~ConnectionHost() = default;
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  // Moves the state on to `to` unless it is there or past it; whether it did.
  bool Advance(State to) {
    State now = state_.load();
    while (now < to) {
      if (state_.compare_exchange_weak(now, to)) return true;
    }
    return false;
  }

  // Connections may outlive the host's own parts (they die with their
  // event loop), so what they touch belongs to the base, destroyed last.
  const Engine& engine_;
  const ServerOptions options_;
  Admission admission_;
  std::atomic<State> state_{State::kReady};
};

}  // namespace api::engine
