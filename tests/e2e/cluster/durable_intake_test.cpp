// The durable intake: events are kept by a JetStream stream and acknowledged
// only once stored, across killed and restarted instances, a stopped NATS
// node, a service that is not running and a MongoDB outage.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "tests/e2e/cluster/cluster_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDefs = 20;

// MongoDB operations give up after 2 s, so an outage fails the events that
// arrive during it.
ServiceOptions Durable(const std::string& central, const std::string& urls, const std::string& extra = "") {
  return {.db_name = central,
          .mongo_query = "connectTimeoutMS=2000&serverSelectionTimeoutMS=2000",
          .nats_url = urls,
          .nats_settings = "  Stream: ASSET_EVENTS\n  Queue: vorl-durable\n  AckWaitSecond: 3\n" + extra};
}

// Every event stored at least once; the newest snapshot of each definition
// holds the real count; every snapshot past one per event is one of the
// `redelivered` deliveries (printed by an instance or counted by the stream).
void ExpectEveryEventReflected(CountedLibrary& lib, const std::vector<int>& events, size_t redelivered) {
  auto snapshots = lib.Snapshots();
  auto per = PerDef(snapshots);
  size_t extra = 0;
  for (int k = 0; k < kDefs; ++k) {
    if (events[k] == 0) continue;
    SCOPED_TRACE(lib.Def(k));
    EXPECT_GE(per[lib.Def(k)], static_cast<size_t>(events[k]));
    EXPECT_EQ(NewestCount(snapshots, lib.Def(k)), lib.RealCount(k));
    if (per[lib.Def(k)] > static_cast<size_t>(events[k])) extra += per[lib.Def(k)] - events[k];
  }
  EXPECT_LE(extra, redelivered) << "snapshots beyond one per event without a printed redelivery";
}

TEST(DurableIntake, ThreeInstancesThroughAKillARestartAndANodeStop) {
  ClusterStack cluster(true);
  const std::string central = UniqueName("durable_central");
  CountedLibrary lib(cluster.Stack(), central, kDefs);
  auto options = Durable(central, cluster.Urls(), "  StreamReplicas: 3\n");
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (int i = 0; i < 3; ++i) services.push_back(std::make_unique<ServiceProcess>(cluster.Stack(), options));
  std::string gone;  // output of the instances that ended
  JsPublisher pub(cluster.Urls());

  constexpr int kEvents = 1000;
  std::vector<int> events(kDefs, 0);
  for (int i = 0; i < kEvents; ++i) {
    const int k = i % kDefs;
    lib.AddItem(k);
    ASSERT_TRUE(pub.Publish("asset.added", EventJson(lib.Def(k), lib.Id()), "e" + std::to_string(i))) << i;
    ++events[k];
    if (i == 250) {
      services[0]->Signal(SIGKILL);
      ASSERT_TRUE(services[0]->Wait(10s));
    } else if (i == 450) {
      services[1]->Signal(SIGTERM);
      ASSERT_TRUE(services[1]->Wait(10s));
      gone += services[1]->Out().Text();
      services[1] = std::make_unique<ServiceProcess>(cluster.Stack(), options);
    } else if (i == 600) {
      ASSERT_EQ(cluster.Run("stop-nats2"), 0);
    } else if (i == 800) {
      ASSERT_EQ(cluster.Run("start-nats2"), 0);
    }
  }
  gone += services[0]->Out().Text();

  auto all = [&] {
    auto per = PerDef(lib.Snapshots());
    for (int k = 0; k < kDefs; ++k)
      if (per[lib.Def(k)] < static_cast<size_t>(events[k])) return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(all, 180s));
  // What the killed instance held unacknowledged comes back after the ack wait.
  std::this_thread::sleep_for(5s);
  std::string out = gone;
  for (size_t i = 1; i < services.size(); ++i) out += services[i]->Out().Text();
  // The killed instance's last printed lines may die with it in its output
  // queue, so the stream's own count of deliveries bounds the redeliveries.
  const int64_t deliveries = pub.Deliveries("ASSET_EVENTS", "vorl-durable");
  ASSERT_GE(deliveries, kEvents);
  ExpectEveryEventReflected(lib, events, std::max(Redeliveries(out), static_cast<size_t>(deliveries - kEvents)));
}

TEST(DurableIntake, SingleInstanceLosesNothingWhileStoppedOrWithoutMongo) {
  ClusterStack stack(false);
  const std::string central = UniqueName("durable_central");
  CountedLibrary lib(stack.Stack(), central, kDefs);
  auto options = Durable(central, stack.Stack().NatsUrl());
  const std::string terminated = "intake terminate event on asset.added";

  // The first start makes the stream; then the service is not running at all.
  auto service = std::make_unique<ServiceProcess>(stack.Stack(), options);
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->Wait(10s));
  service.reset();

  EventPublisher pub(stack.Stack().NatsUrl());
  std::vector<int> events(kDefs, 0);
  auto publish = [&](int k) {
    lib.AddItem(k);
    ASSERT_EQ(pub.Publish("asset.added", lib.Def(k), lib.Id()), NATS_OK);
    ++events[k];
  };
  for (int i = 0; i < 500; ++i) {
    publish(i % kDefs);
    if (i == 0) {
      // An undecodable event among them.
      natsConnection* raw = nullptr;
      ASSERT_EQ(natsConnection_ConnectTo(&raw, stack.Stack().NatsUrl().c_str()), NATS_OK);
      EXPECT_EQ(natsConnection_PublishString(raw, "asset.added", "not an event"), NATS_OK);
      EXPECT_EQ(natsConnection_FlushTimeout(raw, 5000), NATS_OK);
      natsConnection_Destroy(raw);
    }
  }
  ASSERT_EQ(pub.Flush(10s), NATS_OK);

  service = std::make_unique<ServiceProcess>(stack.Stack(), options);
  auto reached = [&](size_t n) { return [&, n] { return lib.Snapshots().size() >= n; }; };
  ASSERT_TRUE(WaitUntil(reached(500), 120s)) << lib.Snapshots().size();
  EXPECT_EQ(service->Out().Count(terminated), 1u);
  EXPECT_EQ(lib.Snapshots().size(), 500u);

  // MongoDB stopped for 20 s while events flow.
  ASSERT_EQ(stack.Run("stop-mongo"), 0);
  const auto until = Clock::now() + 20s;
  for (int i = 0; Clock::now() < until; ++i) {
    ASSERT_EQ(pub.Publish("asset.removed", lib.Def(i % kDefs), lib.Id()), NATS_OK);
    ++events[i % kDefs];
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(pub.Flush(10s), NATS_OK);
  ASSERT_EQ(stack.Run("start-mongo"), 0);
  size_t total = 0;
  for (int n : events) total += static_cast<size_t>(n);
  ASSERT_TRUE(WaitUntil(reached(total), 180s)) << lib.Snapshots().size() << " of " << total;
  std::this_thread::sleep_for(4s);
  ExpectEveryEventReflected(lib, events, Redeliveries(service->Out().Text()));
  // The outage failed events, which came back and were stored.
  EXPECT_GT(service->Out().Count("intake event left for redelivery on asset.removed"), 0u);
  EXPECT_GT(Redeliveries(service->Out().Text()), 0u);
  // The undecodable event never came back.
  EXPECT_EQ(service->Out().Count(terminated), 1u);

  // A snapshot refused after a good count: the event is kept, never
  // terminated, and stored once the collection takes it again.
  CountedLibrary refusing(stack.Stack(), central, 1);
  refusing.AddItem(0);
  refusing.RefuseSnapshotsOf(0, true);
  const std::string left = "intake event left for redelivery on asset.added";
  const size_t left_before = service->Out().Count(left);
  ASSERT_EQ(pub.Publish("asset.added", refusing.Def(0), refusing.Id()), NATS_OK);
  ASSERT_EQ(pub.Flush(10s), NATS_OK);
  // Its first delivery and the one after the ack wait both fail.
  EXPECT_TRUE(service->Out().WaitFor(left, 30s, left_before + 2));
  EXPECT_EQ(service->Out().Count(terminated), 1u) << "the refused event was terminated";
  refusing.RefuseSnapshotsOf(0, false);
  ASSERT_TRUE(WaitUntil([&] { return !refusing.Snapshots().empty(); }, 30s)) << "the refused event was lost";
  std::this_thread::sleep_for(1s);
  auto stored = refusing.Snapshots();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].def, refusing.Def(0));
  EXPECT_EQ(stored[0].count, 1);
}

}  // namespace
