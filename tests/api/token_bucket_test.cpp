// The rate limit's bucket on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>

#include "api/token_bucket.h"

namespace {

using api::TokenBucket;
using namespace std::chrono_literals;

TEST(TokenBucket, TakesAtMostTheBurstAndRefillsAtItsRate) {
  struct Step {
    const char* name;
    TokenBucket::Clock::duration after;  // since the previous step
    int asked;
    int granted;
  };
  // 5 a second, 3 at once; the bucket starts full.
  const Step steps[] = {
      {"full at the start", 0s, 5, 3},
      {"empty at once", 0s, 1, 0},
      {"a quarter of a second gives one", 250ms, 2, 1},
      {"a quiet spell fills no more than the burst", 100s, 10, 3},
      {"a second later the burst again, not five", 1s, 10, 3},
      {"a clock that goes back gives nothing", -10s, 2, 0},
  };
  TokenBucket bucket(5, 3);
  auto now = TokenBucket::Clock::now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now += s.after;
    int granted = 0;
    for (int i = 0; i < s.asked; ++i) granted += bucket.Take(now) ? 1 : 0;
    EXPECT_EQ(granted, s.granted);
  }
}

}  // namespace
