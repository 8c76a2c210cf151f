#include "app/lifecycle.h"

#include <algorithm>

#include "api/api.h"
#include "api/readiness.h"
#include "bus/intake.h"
#include "comm/drain.h"
#include "comm/nats.h"
#include "comm/output.h"
#include "comm/signals.h"
#include "conf/app_conf.h"

namespace app {
namespace {

// Kept from the waits for requests and events for joining and writing the
// output before the process ends.
constexpr std::chrono::milliseconds kFinishing{100};
// The most of the wait for requests kept for answering those that cannot
// finish (503) before the connections go.
constexpr std::chrono::milliseconds kCutAhead{50};

}  // namespace

std::chrono::milliseconds StopLimit(const conf::AppConf& conf) {
  const int64_t seconds = std::clamp<int64_t>(conf.Http.DrainSecond, 1, 24 * 3600);
  return std::chrono::seconds(seconds);
}

Lifecycle::Lifecycle(Parts parts, std::chrono::milliseconds stop_limit)
    : parts_(std::move(parts)), stop_limit_(stop_limit) {
  comm::SetSignalStopLimit(stop_limit_);
  comm::CancelOnSignal(stop_);
}

Lifecycle::~Lifecycle() {
  if (bus_loop_.joinable()) {
    parts_.bus->Stop();
    bus_loop_.join();
  }
  if (http_.joinable()) {
    parts_.service->Engine->Stop();
    http_.join();
  }
}

comm::Error Lifecycle::Start() {
  if (stop_->Done()) return {};
  if (comm::Error err = parts_.service->Listen()) return err;
  bus_loop_ = std::thread([bus = parts_.bus] { bus->Run(); });
  http_ = std::thread([service = parts_.service] { service->Serve(); });
  serving_ = true;
  return {};
}

void Lifecycle::RunUntilSignal() {
  stop_->Wait();
  (void)Stop(Clock::now() + stop_limit_ - kFinishing);
  comm::FinishSignalStop();
}

bool Lifecycle::Stop(Clock::time_point deadline) {
  api::Service& service = *parts_.service;
  if (service.Ready) service.Ready->MarkStopping();
  // The requests and the events in hand finish side by side; the events are
  // acknowledged while the connection is still open, then the bus loop ends
  // and closes it. Shortly before the deadline the requests that cannot
  // finish are answered 503, so that every client hears from the service.
  std::vector<comm::Drainable*> parts;
  if (serving_) parts.push_back(service.Engine.get());
  parts.push_back(parts_.intake.get());
  const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const Clock::time_point cut_at = deadline - std::min<Clock::duration>(kCutAhead, left / 4);
  const bool drained = comm::DrainInOrder(parts, cut_at, deadline);
  parts_.bus->Stop();
  if (bus_loop_.joinable()) bus_loop_.join();
  if (parts_.after_intake) parts_.after_intake();
  if (http_.joinable()) {
    service.Engine->Stop();
    http_.join();
  }
  if (service.Ready) service.Ready->Stop();
  (void)comm::FlushOutput(std::chrono::milliseconds(250));
  return drained;
}

}  // namespace app
