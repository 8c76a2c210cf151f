/*
 * Repeats a timer on one event loop that closes connections past their deadline and drops the
 * entries of those that have gone. The list holds weak pointers, so an entry keeps no connection
 * alive.
 */
#include "api/engine/deadline_sweeper.h"

namespace api::engine {

void DeadlineSweeper::Start() {
  timer_.expires_after(kEvery);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    Sweep();
    Start();
  });
}

void DeadlineSweeper::Sweep() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < connections_.size();) {
    std::shared_ptr<Swept> connection = connections_[i].lock();
    if (!connection || connection->Expired(now)) {
      // The last entry fills the gap and i stays where it is, so that the moved entry is checked
      // in this sweep too.
      connections_[i] = std::move(connections_.back());
      connections_.pop_back();
      continue;
    }
    ++i;
  }
  // A flood's worth of places is given back once it has gone.
  if (connections_.capacity() > 4 * connections_.size() + 1024) connections_.shrink_to_fit();
}

void DeadlineSweeper::CloseIdle() {
  for (const auto& weak : connections_) {
    if (std::shared_ptr<Swept> connection = weak.lock()) connection->CloseIfIdle();
  }
}

void DeadlineSweeper::CutShort() {
  for (const auto& weak : connections_) {
    if (std::shared_ptr<Swept> connection = weak.lock()) connection->CutShort();
  }
}

}  // namespace api::engine
