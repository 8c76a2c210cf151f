#pragma once

// The life cycle of the running service: start in dependency order, and on
// SIGINT/SIGTERM the orderly stop within the time the process has before
// it exits with status 1.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "comm/context.h"
#include "comm/error.h"

namespace api {
struct Service;
}
namespace bus {
class Intake;
}
namespace comm {
class NatsBus;
}
namespace conf {
struct AppConf;
}

namespace app {

using Clock = std::chrono::steady_clock;

// The time the process has after a signal: Http.DrainSecond, at least the
// one second it always takes.
std::chrono::milliseconds StopLimit(const conf::AppConf& conf);

// The components the life cycle drives, built before it in their fixed order.
struct Parts {
  std::shared_ptr<comm::NatsBus> bus;
  std::shared_ptr<bus::Intake> intake;
  std::shared_ptr<api::Service> service;
  // Called once the events in hand are stored (may be empty).
  std::function<void()> after_intake;
};

class Lifecycle {
 public:
  // From here on a signal asks for the orderly stop (also one that came
  // during start-up).
  Lifecycle(Parts parts, std::chrono::milliseconds stop_limit);
  // Joins what Stop has not.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Binds the HTTP port, then starts the bus loop, then serves HTTP, each
  // on a thread of its own. A listen failure is returned and starts
  // nothing. After a signal nothing more is started.
  comm::Error Start();
  // Waits for the signal, stops in order and leaves the process to end
  // with status 1 once its second (or Http.DrainSecond) allows.
  [[noreturn]] void RunUntilSignal();

  // The orderly stop: not ready; the listening socket closed; idle
  // connections closed and the asset subscriptions drained while the
  // requests and events in hand finish; the bus loop, the HTTP threads and
  // the readiness pinger joined; the output written. Waits for requests and
  // events until `deadline`; true when all of them finished by then.
  bool Stop(Clock::time_point deadline);

 private:
  Parts parts_;
  std::chrono::milliseconds stop_limit_;
  comm::ContextPtr stop_ = comm::Context::Make();
  bool serving_ = false;
  std::thread bus_loop_;
  std::thread http_;
};

}  // namespace app
