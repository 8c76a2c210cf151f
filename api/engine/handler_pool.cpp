#include "api/engine/handler_pool.h"

#include <algorithm>

namespace api::engine {

HandlerPool::HandlerPool(size_t threads, size_t max_queued, size_t max_queued_per_client)
    : max_queued_(max_queued), max_queued_per_client_(std::max<size_t>(max_queued_per_client, 1)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

HandlerPool::~HandlerPool() { Join(); }

bool HandlerPool::Post(const std::string& client, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (joining_ || queued_ >= max_queued_) return false;
    auto& mine = waiting_[client];
    if (mine.size() >= max_queued_per_client_) return false;
    if (mine.empty()) turns_.push_back(client);
    mine.push_back(std::move(task));
    ++queued_;
  }
  cv_.notify_one();
  return true;
}

size_t HandlerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void HandlerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return queued_ > 0 || joining_; });
      if (queued_ == 0) return;
      std::string client = std::move(turns_.front());
      turns_.pop_front();
      auto it = waiting_.find(client);
      task = std::move(it->second.front());
      it->second.pop_front();
      --queued_;
      if (it->second.empty()) {
        waiting_.erase(it);
      } else {
        turns_.push_back(std::move(client));
      }
    }
    task();
  }
}

void HandlerPool::Join() {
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
