// The partition runs' checker on small histories, and the fault schedule.
#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/partition/fault_schedule.h"
#include "tests/e2e/partition/history_check.h"

namespace {

using namespace std::chrono_literals;

// They appear as l0/d0 and l0/d1 in the verdict's lines.
const DefKey kA{0, 0}, kB{0, 1};

struct Case {
  const char* name;
  std::vector<PublishRecord> history;
  // Written in the rows as snapshots of {count, millis}, then the collection counts, the
  // redeliveries and, where given, the stream duplicates.
  Observed seen;
  std::vector<std::string> broken_fragments;  // one per broken promise, in order
  size_t lost_acked;
};

TEST(PartitionCheck, JudgesAcknowledgedEventsAndReportsTheOthers) {
  // The stale case turns on time, not on position or count: count 2 at 1105 ms is older than count
  // 1 at 1200 ms, so 1 is compared with the 2 held. A lost event on kB gives one line and not two,
  // because without a snapshot there is no newest count to compare.
  const std::vector<Case> cases = {
      {"every event stored once",
       {{kA, "e0", 1000, true}, {kB, "e1", 1100, true}},
       {{{kA, {{1, 1005}}}, {kB, {{1, 1150}}}}, {{kA, 1}, {kB, 1}}, 0},
       {},
       0},
      {"an acknowledged event without a snapshot",
       {{kA, "e0", 1000, true}, {kB, "e1", 1100, true}},
       {{{kA, {{1, 1005}}}}, {{kA, 1}, {kB, 1}}, 0},
       {"acknowledged event e1 (l0/d1"},
       1},
      {"a snapshot from before the publish does not count",
       {{kA, "e0", 1000, true}},
       {{{kA, {{1, 999}}}}, {{kA, 1}}, 0},
       {"acknowledged event e0"},
       1},
      {"an unacknowledged event lost is only reported",
       {{kA, "e0", 1000, true}, {kB, "e1", 1100, false}},
       {{{kA, {{1, 1005}}}}, {{kA, 1}, {kB, 1}}, 0},
       {},
       0},
      {"the newest snapshot is stale",
       {{kA, "e0", 1000, true}, {kA, "e1", 1100, true}},
       {{{kA, {{2, 1105}, {1, 1200}}}}, {{kA, 2}}, 1},
       {"the newest snapshot of l0/d0 counts 1, its collection holds 2"},
       0},
      {"a redelivery accounts for a second snapshot",
       {{kA, "e0", 1000, true}},
       {{{kA, {{1, 1005}, {1, 5005}}}}, {{kA, 1}}, 1},
       {},
       0},
      {"a second snapshot without a redelivery",
       {{kA, "e0", 1000, true}},
       {{{kA, {{1, 1005}, {1, 5005}}}}, {{kA, 1}}, 0},
       {"1 snapshots beyond one per event, but only 0 redeliveries"},
       0},
      {"a message the stream holds twice accounts for a second snapshot",
       {{kA, "e0", 1000, true}},
       {{{kA, {{1, 1005}, {1, 1010}}}}, {{kA, 1}}, 0, 1},
       {},
       0},
      {"an unacknowledged event that was stored is judged like the others",
       {{kA, "e0", 1000, false}},
       {{{kA, {{0, 1005}}}}, {{kA, 1}}, 0},
       {"the newest snapshot of l0/d0 counts 0"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = CheckHistory(c.history, c.seen);
    // The sizes must agree before the loop indexes both lists together; a broken promise the row
    // does not expect also stops here.
    ASSERT_EQ(v.broken.size(), c.broken_fragments.size()) << v.Summary();
    for (size_t i = 0; i < v.broken.size(); ++i)
      EXPECT_NE(v.broken[i].find(c.broken_fragments[i]), std::string::npos) << v.broken[i];
    EXPECT_EQ(v.lost_acked, c.lost_acked);
    EXPECT_EQ(v.published, c.history.size());
  }
}

TEST(PartitionCheck, CountsTheUnacknowledgedThatWereReflected) {
  // e0 has a snapshot 1 ms after its publish and e2 one 2 ms after, while e1 has none. kB is
  // therefore not judged at all, though its collection holds 1, and the verdict stays Ok.
  const Verdict v = CheckHistory({{kA, "e0", 1000, false}, {kB, "e1", 1000, false}, {{0, 2}, "e2", 1000, true}},
                                 {{{kA, {{1, 1001}}}, {{0, 2}, {{1, 1002}}}}, {{kA, 1}, {kB, 1}, {{0, 2}, 1}}, 0});
  EXPECT_TRUE(v.Ok()) << v.Summary();
  EXPECT_EQ(v.acked, 1u);
  EXPECT_EQ(v.unacked, 2u);
  EXPECT_EQ(v.unacked_reflected, 1u);
  // Both sorts are in this total: e0, unacknowledged, and e2, acknowledged.
  EXPECT_EQ(v.reflected, 2u);
}

TEST(PartitionCheck, ReadsTheDeliveriesAnInstancePrinted) {
  // Two deliveries of stream message 7, one of 8 for the same definition,
  // one that failed before its snapshot, and the library dump's ids between.
  const std::string out =
      "meta NumDelivered 1 NumPending  3\nmeta Sequence.Consumer 10 Sequence.Stream  7\n"
      "action database data =>\nmodel.Database{Assets:[model.DbAsset{Id:\"l0d1\"}]}\n"
      "action add data =>\nmodel.AssetCount{Id:ObjectID(\"000000000000000000000000\"), DefId:\"l0d1\", Count:1}\n"
      "meta NumDelivered 2 NumPending  0\nmeta Sequence.Consumer 11 Sequence.Stream  7\n"
      "action add data =>\nmodel.AssetCount{DefId:\"l0d1\", Count:1}\n"
      "meta NumDelivered 1 NumPending  0\nmeta Sequence.Consumer 12 Sequence.Stream  9\n"
      "intake event left for redelivery on asset.added\n"
      "meta NumDelivered 1 NumPending  0\nmeta Sequence.Consumer 13 Sequence.Stream  8\n"
      "action add data =>\nmodel.AssetCount{DefId:\"l0d1\", Count:2}\n"
      // Message 8 once more, counted by nobody as a redelivery.
      "meta NumDelivered 1 NumPending  0\nmeta Sequence.Consumer 13 Sequence.Stream  8\n"
      "action add data =>\nmodel.AssetCount{DefId:\"l0d1\", Count:2}\n";
  const auto all = ParseDeliveries(out);
  // The output has five headers, but message 9 shows no DefId before the next header, so four
  // deliveries remain.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].def, "l0d1");
  EXPECT_EQ(all[0].stream_seq, 7u);
  // Only the delivery count tells this one from the first, as both carry sequence 7.
  EXPECT_EQ(all[1].delivered, 2);
  EXPECT_EQ(all[2].stream_seq, 8u);
  // Message 7 is printed twice with a highest count of 2, message 8 twice with a highest count of
  // 1: one past the first for each.
  EXPECT_EQ(PrintedRedeliveries(all), 2);
  // l0d1 came from messages 7 and 8, one more than the single message expected per definition.
  EXPECT_EQ(StreamDuplicates(all), 1);
  // A redelivery whose first delivery left no lines.
  EXPECT_EQ(PrintedRedeliveries({{"l0d2", 11, 3}}), 2);
}

TEST(PartitionSchedule, ASeedGivesOneScheduleWithEveryKindFirst) {
  // Twelve faults are the eight shuffled kinds and four drawn freely, so both ways of choosing a
  // kind run.
  const auto a = DrawSchedule(7, 12, 4s), b = DrawSchedule(7, 12, 4s), other = DrawSchedule(8, 12, 4s);
  ASSERT_EQ(a.size(), 12u);
  // The text shows times to a tenth of a second and just the indexes the kind uses, so the
  // comparison is that fine.
  EXPECT_EQ(Describe(a), Describe(b));
  EXPECT_NE(Describe(a), Describe(other));
  std::set<FaultKind> first;
  for (int i = 0; i < kFaultKinds; ++i) first.insert(a[i].kind);
  // A set drops repeats, so a size of 8 means that each kind came once among the first eight.
  EXPECT_EQ(first.size(), static_cast<size_t>(kFaultKinds));
  for (const auto& f : a) {
    EXPECT_GE(f.duration, 2s);
    EXPECT_LE(f.duration, 7s);  // up to 3 s past the ack wait
    EXPECT_GE(f.gap, 1s);
    EXPECT_LE(f.gap, 3s);
    EXPECT_TRUE(f.node >= 0 && f.node < 3 && f.instance >= 0 && f.instance < 3);
  }
}

}  // namespace
