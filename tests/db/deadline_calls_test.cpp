// The runner of store calls whose callers may stop waiting, with calls that
// block on a latch in place of a store that does not answer.
#include "db/deadline_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

// Holds every call that waits on it until Open.
class Latch {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

comm::ContextPtr Until(std::chrono::milliseconds after) {
  return comm::Context::WithDeadline(comm::Context::Make(), std::chrono::steady_clock::now() + after);
}

TEST(DeadlineCalls, ACallAnswersItsResultOrItsCallersReason) {
  db::DeadlineCalls calls(1);
  auto [n, err] = calls.Call<int>(comm::Context::Make(), [] { return comm::Result<int>{7, {}}; });
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 7);
  auto [m, failed] = calls.Call<int>(nullptr, [] { return comm::Result<int>{0, comm::Error("refused")}; });
  EXPECT_EQ(failed, comm::Error("refused"));

  // A call that does not come back: its caller is answered at its deadline,
  // and the call's own end later touches nothing of the caller's.
  auto latch = std::make_shared<Latch>();
  auto [x, late] = calls.Call<std::string>(Until(50ms), [latch] {
    latch->Wait();
    return comm::Result<std::string>{"late", {}};
  });
  EXPECT_EQ(late, comm::Error("context deadline exceeded"));
  EXPECT_EQ(x, "");

  // Queued behind it: a caller that gives up first is never run.
  std::atomic<int> ran{0};
  auto cancelled = comm::Context::Make();
  auto queued = std::async(std::launch::async, [&] {
    return calls.Call<int>(cancelled, [&ran] {
      ++ran;
      return comm::Result<int>{1, {}};
    });
  });
  std::this_thread::sleep_for(50ms);
  cancelled->Cancel();
  EXPECT_EQ(queued.get().err, comm::Error("context canceled"));
  latch->Open();
  auto [after, afterErr] = calls.Call<int>(comm::Context::Make(), [] { return comm::Result<int>{2, {}}; });
  EXPECT_FALSE(afterErr);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(ran.load(), 0);
}

// Calls run side by side on the threads: one that hangs holds only its own.
TEST(DeadlineCalls, AHangingCallHoldsOneThread) {
  db::DeadlineCalls calls(2);
  auto latch = std::make_shared<Latch>();
  auto hanging = std::async(std::launch::async, [&] {
    return calls.Call<int>(nullptr, [latch] {
      latch->Wait();
      return comm::Result<int>{1, {}};
    });
  });
  auto [n, err] = calls.Call<int>(Until(10s), [] { return comm::Result<int>{3, {}}; });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 3);
  latch->Open();
  EXPECT_EQ(hanging.get().value, 1);
}

// While every thread hangs, calls whose callers gave up do not pile up.
TEST(DeadlineCalls, GivenUpCallsDoNotPileUpBehindAHangingOne) {
  db::DeadlineCalls calls(1);
  auto latch = std::make_shared<Latch>();
  auto started = std::make_shared<Latch>();
  auto hanging = std::async(std::launch::async, [&] {
    return calls.Call<int>(nullptr, [latch, started] {
      started->Open();
      latch->Wait();
      return comm::Result<int>{1, {}};
    });
  });
  started->Wait();  // the one thread hangs from here on
  auto gone = comm::Context::Make();
  gone->Cancel();
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(calls.Call<int>(gone, [] { return comm::Result<int>{0, {}}; }).err, comm::Error("context canceled"));
  }
  EXPECT_LE(calls.Queued(), 300u);
  latch->Open();
  EXPECT_EQ(hanging.get().value, 1);
}

}  // namespace
