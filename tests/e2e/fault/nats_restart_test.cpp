// NATS restarted under a steady stream of asset events: the service follows
// the reconnect, keeps its subscriptions, and every event it receives ends
// in exactly one snapshot.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/e2e/fault/fault_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(NatsRestart, EventsAtASteadyRateAreCountedAcrossTheRestart) {
  PrivateStack stack;
  const std::string default_db = UniqueName("fault_nats");
  // One definition per event, so that each snapshot names its event.
  constexpr int kEvents = 300;
  constexpr auto kInterval = 20ms;  // 50 events a second
  constexpr auto kRestartAt = 1500ms;
  std::vector<std::string> defs;
  for (int i = 0; i < kEvents; ++i) defs.push_back("ev" + std::to_string(i));
  Library lib = SeedLibrary(stack, default_db, defs, "items", 3);

  ServiceProcess service(stack, {.db_name = default_db});
  EventPublisher publisher(stack.NatsUrl());

  std::vector<Clock::time_point> sent(kEvents);
  Clock::time_point restart_begin, restart_end;
  int restart_status = -1;
  const auto start = Clock::now();
  std::thread restarter([&] {
    std::this_thread::sleep_until(start + kRestartAt);
    restart_begin = Clock::now();
    restart_status = stack.Run("restart-nats");
    restart_end = Clock::now();
  });
  for (int i = 0; i < kEvents; ++i) {
    std::this_thread::sleep_until(start + i * kInterval);
    sent[i] = Clock::now();
    EXPECT_EQ(publisher.Publish("asset.added", defs[i], lib.id), NATS_OK) << "event " << i;
  }
  restarter.join();
  ASSERT_EQ(restart_status, 0);
  ASSERT_EQ(publisher.Flush(10s), NATS_OK);

  auto reconnected = service.Out().WaitFor("Got reconnected to", 20s);
  ASSERT_TRUE(reconnected) << "the service did not reconnect:\n" << service.Out().Text();
  ASSERT_TRUE(publisher.LastReconnect());
  EXPECT_EQ(service.Out().Count("Got disconnected!"), 1u);
  // From here on both sides are back and the service's subscriptions are
  // restored at the server: whatever is published now must be counted.
  const auto settled = std::max(*reconnected, *publisher.LastReconnect()) + 500ms;
  const auto last_safe_before = restart_begin - 200ms;

  auto must_count = [&](int i) { return sent[i] < last_safe_before || sent[i] > settled; };
  int expected = 0;
  for (int i = 0; i < kEvents; ++i) expected += must_count(i);
  ASSERT_GT(expected, kEvents / 4) << "too few events fell outside the restart to show anything";
  auto all_counted = [&](const std::multiset<std::string>& ids) {
    for (int i = 0; i < kEvents; ++i) {
      if (must_count(i) && ids.count(defs[i]) == 0) return false;
    }
    return true;
  };

  // The service handles the events one after another; wait until every one
  // that must count is stored and every received one printed and stored
  // (events of the restart that were received too do not end the wait early).
  std::multiset<std::string> stored;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    auto ids = SnapshotDefIds(stack, lib);
    stored = std::multiset<std::string>(ids.begin(), ids.end());
    size_t dumps = service.Out().Count("action database data =>\n");
    size_t done = service.Out().Count("action add data =>\n");
    if (all_counted(stored) && dumps == done && done == stored.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);  // nothing more trickles in
  auto ids = SnapshotDefIds(stack, lib);
  stored = std::multiset<std::string>(ids.begin(), ids.end());

  for (int i = 0; i < kEvents; ++i) {
    EXPECT_LE(stored.count(defs[i]), 1u) << "event " << i << " was counted more than once";
    if (must_count(i)) {
      EXPECT_EQ(stored.count(defs[i]), 1u) << "event " << i << " published "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(sent[i] - start).count()
                                           << " ms in was not counted";
    }
  }
  // Every event the service received left its dump, and each dump a snapshot.
  EXPECT_EQ(service.Out().Count("action database data =>\n"), stored.size());
  EXPECT_EQ(service.Out().Count("action add data =>\n"), stored.size());
  EXPECT_EQ(service.Out().Count("action add id =>\n\"\"\n"), 0u) << "an insert failed";

  EXPECT_TRUE(service.Running());
  HttpReply reply = HttpGet(service.Port(), TypesTarget(service.Name(), lib.id));
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(EnvelopeErrorNo(reply.body), 200) << reply.body;
  EXPECT_EQ(UnexpectedErrors(service.Err().Text()), "");
}

}  // namespace
