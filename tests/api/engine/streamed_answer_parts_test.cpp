// The parts of an answer sent while it is written, between the thread that
// adds them and the event loop that writes them, without a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/engine/streamed_answer.h"

namespace {

using api::engine::StreamedAnswer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays both sides of a StreamedAnswer by hand: Add and AddLast queue parts as the handler's
// thread would, while NextToWrite and Done take them out as the event loop would. An Add that is
// expected to block runs on a second thread through std::async, leaving the test's thread free to
// act as the writer. The last argument of Add is asked whether to give up waiting, and Never is
// passed where no stop is wanted.
bool Never() { return false; }

TEST(StreamedAnswerParts, TheAdderWaitsWhilePartsPileUpAndTheyGoInOrder) {
  StreamedAnswer answer;
  ASSERT_TRUE(answer.Add("a", std::string("HEAD"), true, false, Never));
  EXPECT_TRUE(answer.HeadAdded());
  // A head counts only with the first part: this one is dropped, so the parts written later join
  // up to "bc" with no "ignored" between them.
  ASSERT_TRUE(answer.Add("b", std::string("ignored"), true, false, Never));
  const StreamedAnswer::Part* first = answer.NextToWrite();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->head + first->data, "HEADa");
  EXPECT_EQ(answer.NextToWrite(), nullptr) << "a second write while one is going";
  // Two in flight: the third waits until one is written.
  auto third = std::async(std::launch::async, [&] { return answer.Add("c", std::nullopt, true, false, Never); });
  EXPECT_EQ(third.wait_for(150ms), std::future_status::timeout);
  // Finishing "a" leaves only "b" queued, and the free place lets the blocked Add of "c" return.
  EXPECT_FALSE(answer.Done(false).last);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  std::string written;
  // Done must follow each part, and only after its text has been copied: while a part counts as
  // being written NextToWrite gives null, so without Done the loop would end after "b".
  for (const StreamedAnswer::Part* part; (part = answer.NextToWrite()) != nullptr; answer.Done(false))
    written += part->head + part->data;
  EXPECT_EQ(written, "bc");
  ASSERT_TRUE(answer.AddLast("end", false));
  const StreamedAnswer::Part* last = answer.NextToWrite();
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->last);
  StreamedAnswer::Written done = answer.Done(false);
  EXPECT_TRUE(done.last);
  EXPECT_TRUE(done.keep);
}

TEST(StreamedAnswerParts, AFailedAnswerTakesNothingMore) {
  struct Case {
    const char* name;
    std::function<void(StreamedAnswer&)> fail;
  };
  const std::vector<Case> cases = {
      {"a write failed", [](StreamedAnswer& a) { a.NextToWrite(), a.Done(true); }},
      {"cancelled", [](StreamedAnswer& a) { EXPECT_FALSE(a.Add("x", std::nullopt, true, true, Never)); }},
      {"cut short", [](StreamedAnswer& a) { EXPECT_EQ(a.Fail([] { return true; }), StreamedAnswer::Cut::kBegun); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamedAnswer answer;
    // One part is queued before the failure, which gives the failing write something to write and
    // makes Fail answer kBegun instead of kNotBegun.
    ASSERT_TRUE(answer.Add("a", std::string("HEAD"), true, false, Never));
    c.fail(answer);
    EXPECT_FALSE(answer.Add("b", std::nullopt, true, false, Never));
    EXPECT_FALSE(answer.AddLast("end", false));
    answer.Reset();
    EXPECT_TRUE(answer.AddLast("end", false)) << "the next answer starts afresh";
  }
  // A cut that the chain has won changes nothing; one before any part says so.
  StreamedAnswer answer;
  EXPECT_EQ(answer.Fail([] { return false; }), StreamedAnswer::Cut::kChainHasIt);
  EXPECT_TRUE(answer.AddLast("end", false));
  answer.Reset();
  EXPECT_EQ(answer.Fail([] { return true; }), StreamedAnswer::Cut::kNotBegun);
  // A broken chain leaves the answer unfinished: at once when every part
  // has gone, else after the parts still waiting, the one being written too.
  answer.Reset();
  EXPECT_FALSE(answer.AddLast("end", true));
  answer.Reset();
  ASSERT_TRUE(answer.Add("a", std::string("HEAD"), true, false, Never));
  ASSERT_TRUE(answer.Add("b", std::nullopt, true, false, Never));
  ASSERT_NE(answer.NextToWrite(), nullptr);
  // With "a" being written and "b" waiting, the break is accepted and queued behind them. "b"
  // still goes out whole, and the cut follows as a part of its own.
  ASSERT_TRUE(answer.AddLast("end", true));
  EXPECT_FALSE(answer.Done(false).last);
  const StreamedAnswer::Part* second = answer.NextToWrite();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->data, "b");
  EXPECT_FALSE(second->cut);
  EXPECT_FALSE(answer.Done(false).last);
  const StreamedAnswer::Part* cut = answer.NextToWrite();
  ASSERT_NE(cut, nullptr);
  EXPECT_TRUE(cut->cut);
  EXPECT_FALSE(cut->last) << "no last chunk";
  EXPECT_EQ(cut->data, "") << "nor the rest of the body";
}

TEST(StreamedAnswerParts, AStopWakesTheWaitingAdder) {
  StreamedAnswer answer;
  ASSERT_TRUE(answer.Add("a", std::string("HEAD"), true, false, Never));
  ASSERT_TRUE(answer.Add("b", std::nullopt, true, false, Never));
  std::atomic<bool> stopped{false};
  // The future is declared after the answer and the flag, so its destructor, which waits for the
  // thread, runs while both still exist.
  auto third = std::async(std::launch::async, [&] {
    return answer.Add("c", std::nullopt, true, false, [&] { return stopped.load(); });
  });
  EXPECT_EQ(third.wait_for(150ms), std::future_status::timeout);
  // Only the flag changes and nothing calls into the answer, so the waiting Add has to ask its
  // stop check again by itself.
  stopped.store(true);
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(third.get());
}

}  // namespace
