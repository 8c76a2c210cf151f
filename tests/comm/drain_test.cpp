// The orderly stop's walk over the parts that take work, over fakes that
// record what they are asked and when they would be idle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/drain.h"

namespace {

using Clock = comm::Drainable::Clock;

// When a fake part has finished what it holds.
enum class Finishes { kAtOnce, kWhenCut, kNever };

// Holds no real work: WaitIdle answers at once from finishes_ and cut_, so the order of calls
// decides the outcome, not elapsed time. Parts given the same log write into one sequence, which
// shows how their calls interleave.
class FakePart : public comm::Drainable {
 public:
  FakePart(std::string name, std::vector<std::string>& log, Finishes finishes, bool cutsAhead)
      : name_(std::move(name)), log_(log), finishes_(finishes), cutsAhead_(cutsAhead) {}

  void StartDrain() override {
    draining_ = true;
    log_.push_back(name_ + " start");
  }
  bool Draining() const override { return draining_; }
  // A kWhenCut part answers false until CutShort has run and true after it, so it takes a second
  // wait to be seen as idle.
  bool WaitIdle(Clock::time_point deadline) override {
    waitedUntil.push_back(deadline);
    log_.push_back(name_ + " wait");
    return finishes_ == Finishes::kAtOnce || (finishes_ == Finishes::kWhenCut && cut_);
  }
  void CutShort() override {
    cut_ = true;
    log_.push_back(name_ + " cut");
  }
  bool CutsAhead() const override { return cutsAhead_; }

  std::vector<Clock::time_point> waitedUntil;

 private:
  std::string name_;
  // Held by reference, so the log has to outlive the part; the test declares it before both fakes.
  std::vector<std::string>& log_;
  Finishes finishes_;
  bool cutsAhead_;
  bool draining_ = false;
  bool cut_ = false;
};

struct DrainCase {
  const char* name;
  Finishes http;
  Finishes events;
  bool drained;
  std::vector<std::string> log;
};

class DrainInOrderTest : public ::testing::TestWithParam<DrainCase> {};

// The first part cuts ahead of the deadline, as the HTTP engine does, the
// second at the deadline, as the intake does.
TEST_P(DrainInOrderTest, EveryPartStopsTakingFirstThenIsWaitedForAndCutInTurn) {
  const DrainCase& c = GetParam();
  std::vector<std::string> log;
  FakePart http("http", log, c.http, true);
  FakePart events("events", log, c.events, false);
  // The fakes return without waiting, so the second does not pass. What matters is that cutAt and
  // deadline differ, so the recorded times tell which was used.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  const Clock::time_point cutAt = deadline - std::chrono::milliseconds(50);

  EXPECT_EQ(comm::DrainInOrder({&http, &events}, cutAt, deadline), c.drained);
  EXPECT_EQ(log, c.log);
  EXPECT_TRUE(http.Draining());
  EXPECT_TRUE(events.Draining());
  ASSERT_FALSE(http.waitedUntil.empty());
  EXPECT_EQ(http.waitedUntil.front(), cutAt) << "the part that cuts ahead is waited for until the cut";
  // A second wait happens only if the part was not idle at the first; otherwise this loop has
  // nothing to check.
  for (size_t i = 1; i < http.waitedUntil.size(); ++i) EXPECT_EQ(http.waitedUntil[i], deadline);
  for (const Clock::time_point& t : events.waitedUntil) EXPECT_EQ(t, deadline);
}

// CutShort is expected even for a part already idle, and a repeated wait only after a failed one.
// In RequestsThatNeverFinish both http waits fail, so the result is false, yet events is still
// waited for and cut.
INSTANTIATE_TEST_SUITE_P(
    Walk, DrainInOrderTest,
    ::testing::Values(
        DrainCase{"BothIdle", Finishes::kAtOnce, Finishes::kAtOnce, true,
                  {"http start", "events start", "http wait", "http cut", "events wait", "events cut"}},
        DrainCase{"RequestsAnsweredByTheCut", Finishes::kWhenCut, Finishes::kAtOnce, true,
                  {"http start", "events start", "http wait", "http cut", "http wait", "events wait", "events cut"}},
        DrainCase{"RequestsThatNeverFinish", Finishes::kNever, Finishes::kAtOnce, false,
                  {"http start", "events start", "http wait", "http cut", "http wait", "events wait", "events cut"}},
        DrainCase{"EventsLeftAtTheDeadline", Finishes::kAtOnce, Finishes::kNever, false,
                  {"http start", "events start", "http wait", "http cut", "events wait", "events cut",
                   "events wait"}}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

}  // namespace
