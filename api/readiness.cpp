/*
 * Keeps a verdict on MongoDB in a state shared between one pinging thread and the callers asking
 * what is down. The thread records each ping's start and outcome under the mutex; Down combines
 * them with the NATS and intake callbacks, which it calls afresh each time. Stop ends the thread,
 * and the destructor relies on it.
 */
#include "api/readiness.h"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace api {

using Clock = std::chrono::steady_clock;

// mu guards stop, answered and flight. bound is set before the thread starts and only read
// afterwards; stopping is atomic and needs no lock.
struct Readiness::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> stopping{false};  // the service is stopping
  bool answered = false;                    // the latest finished ping succeeded within the bound
  std::optional<Clock::time_point> flight;  // start of the ping in flight
  std::chrono::milliseconds bound;
};

namespace {

bool Ping(const comm::MongoPool& pool) {
  auto client = pool.Pop();
  bson_t* command = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client.get(), "admin", command, nullptr, nullptr, &error);
  bson_destroy(command);
  return ok;
}

}  // namespace

Readiness::Readiness(ReadinessOptions options)
    : nats_up_(std::move(options.nats_up)), intake_up_(std::move(options.intake_up)), state_(std::make_shared<State>()) {
  state_->bound = options.bound;
  if (!options.mongo) return;
  pinger_ = std::thread([state = state_, pool = std::move(options.mongo), period = options.period] {
    std::unique_lock lock(state->mu);
    while (!state->stop) {
      Clock::time_point start = Clock::now();
      state->flight = start;
      // Released during the ping, so that Down does not wait on the database for the mutex.
      lock.unlock();
      bool ok = Ping(*pool);
      lock.lock();
      state->flight.reset();
      state->answered = ok && Clock::now() - start <= state->bound;
      state->cv.wait_for(lock, period, [&] { return state->stop; });
    }
  });
}

Readiness::~Readiness() { Stop(); }

void Readiness::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // Not joinable after an earlier Stop or when no pool was given, so the destructor may call this
  // again.
  if (pinger_.joinable()) pinger_.join();
}

void Readiness::MarkStopping() { state_->stopping.store(true); }

bool Readiness::Stopping() const { return state_->stopping.load(); }

std::vector<std::string> Readiness::Down() const {
  std::vector<std::string> down;
  if (!nats_up_ || !nats_up_()) down.push_back("nats");
  std::lock_guard lock(state_->mu);
  // With a bound of 1000 ms, a ping begun 1200 ms ago already counts as down, even if the one
  // before it succeeded.
  bool slow = state_->flight && Clock::now() - *state_->flight > state_->bound;
  // answered starts false, so MongoDB reads as down until the first ping succeeds.
  if (!state_->answered || slow) down.push_back("mongodb");
  if (intake_up_ && !intake_up_()) down.push_back("intake");
  return down;
}

}  // namespace api
