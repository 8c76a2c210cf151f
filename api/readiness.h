#pragma once

// Readiness of the service: the NATS connection is up, MongoDB answered
// its latest ping within a short bound, and the event intake takes events. MongoDB is pinged by a background
// thread, so asking never waits on the database.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/mongo_pool.h"

namespace api {

struct ReadinessOptions {
  std::function<bool()> nats_up;         // unset: NATS reads as down
  std::function<bool()> intake_up;       // unset: the event intake is not looked at
  std::shared_ptr<comm::MongoPool> mongo;  // empty: MongoDB reads as down
  std::chrono::milliseconds bound{1000};   // a ping slower than this counts as no answer
  std::chrono::milliseconds period{1000};  // pause between pings
};

class Readiness {
 public:
  explicit Readiness(ReadinessOptions options);
  // Stop.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // What is down now ("nats", "mongodb", "intake"); empty when ready.
  std::vector<std::string> Down() const;
  // The service is stopping: never ready again.
  void MarkStopping();
  bool Stopping() const;
  // Tells the pinging thread to stop and joins it (after its ping in flight).
  void Stop();

 private:
  struct State;
  std::function<bool()> nats_up_;
  std::function<bool()> intake_up_;
  std::shared_ptr<State> state_;
  std::thread pinger_;
};

}  // namespace api
