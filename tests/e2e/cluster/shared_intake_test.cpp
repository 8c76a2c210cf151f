// The shared intake: three instances in one queue group, each on its own
// node of the cluster, share the events published across the nodes.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/cluster/cluster_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(SharedIntake, ThreeInstancesOnTheClusterStoreEachEventOnce) {
  ClusterStack cluster(true);
  const std::string central = UniqueName("cluster_central");
  CountedLibrary lib(cluster.Stack(), central, 2);
  lib.AddItem(0);

  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (int node = 1; node <= 3; ++node) {
    services.push_back(std::make_unique<ServiceProcess>(
        cluster.Stack(), ServiceOptions{.db_name = central,
                                        .nats_url = cluster.NodeUrl(node),
                                        .nats_settings = "  Queue: vorl-intake\n"}));
  }
  std::vector<std::unique_ptr<EventPublisher>> publishers;
  for (int node = 1; node <= 3; ++node) publishers.push_back(std::make_unique<EventPublisher>(cluster.NodeUrl(node)));

  // One marker through each node: once all are stored, every node routes
  // the subjects to the group.
  for (auto& p : publishers) {
    ASSERT_EQ(p->Publish("asset.added", lib.Def(1), lib.Id()), NATS_OK);
    ASSERT_EQ(p->Flush(5s), NATS_OK);
  }
  ASSERT_TRUE(WaitUntil([&] { return PerDef(lib.Snapshots())[lib.Def(1)] == 3; }, 30s));

  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    const char* subject = i % 2 ? "asset.removed" : "asset.added";
    ASSERT_EQ(publishers[i % 3]->Publish(subject, lib.Def(0), lib.Id()), NATS_OK);
  }
  for (auto& p : publishers) ASSERT_EQ(p->Flush(10s), NATS_OK);

  auto stored = [&] { return PerDef(lib.Snapshots())[lib.Def(0)]; };
  ASSERT_TRUE(WaitUntil([&] { return stored() >= kEvents; }, 120s)) << stored() << " of " << kEvents;
  // A second copy of any event would be stored by now as well.
  const std::string marker = "action add id =>";
  for (auto& p : publishers) ASSERT_EQ(p->Publish("asset.added", lib.Def(1), lib.Id()), NATS_OK);
  for (auto& p : publishers) ASSERT_EQ(p->Flush(5s), NATS_OK);
  ASSERT_TRUE(WaitUntil([&] { return PerDef(lib.Snapshots())[lib.Def(1)] == 6; }, 30s));
  EXPECT_EQ(stored(), static_cast<size_t>(kEvents));

  size_t handled = 0;
  for (auto& s : services) {
    size_t mine = s->Out().Count(marker);
    EXPECT_GT(mine, 0u) << "an instance handled no event";
    handled += mine;
  }
  EXPECT_EQ(handled, static_cast<size_t>(kEvents + 6));
  for (const auto& s : lib.Snapshots()) EXPECT_EQ(s.count, s.def == lib.Def(0) ? 1 : 0);
}

}  // namespace
