#pragma once

#include <chrono>
#include <mutex>

namespace api {

// Takes at most `per_second` a second on average and `burst` at once; safe
// to share between threads.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double per_second, double burst);
  // True when a token was there (and is now taken).
  bool Take(Clock::time_point now = Clock::now());

 private:
  const double per_second_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace api
