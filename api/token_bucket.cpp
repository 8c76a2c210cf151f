/*
 * Refills lazily: each take first adds the tokens earned since the last refill, capped at the
 * burst, then spends one if it can.
 */
#include "api/token_bucket.h"

#include <algorithm>

namespace api {

TokenBucket::TokenBucket(double per_second, double burst)
    : per_second_(per_second), burst_(burst), tokens_(burst), last_(Clock::now()) {}

bool TokenBucket::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The default time is read before the lock is held, so a thread can arrive with an earlier time
  // than last_; it then adds nothing.
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * per_second_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace api
