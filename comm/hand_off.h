#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace comm {

// A hand-off queue without buffer: Send waits until a receiver has taken the
// value. Close releases every waiting sender and receiver; after it Send
// returns false at once and Receive returns nothing.
template <class T>
class HandOff {
 public:
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
    return taken_ >= mine;
  }

  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace comm
