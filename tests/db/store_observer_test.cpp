// What the store tells its observer, against the stack's MongoDB: each
// insert's stored prefix with its ids, the libraries stored into before the
// observer was set, and the index it serves to the history.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/store.h"
#include "history_fixture.h"
#include "tests/fakes/fake_history_index.h"
#include "tests/fakes/fake_snapshot_observer.h"

namespace {

// Three tests store snapshots through a real store on MongoDB and read back what a fake observer
// and a fake index recorded. SetHistory connects the fakes to the store; AddSnapshots then reports
// each insert to the observer, and history requests go to the index if one was given. The
// snapshots lie within a few milliseconds of one start time, so a window of a second on each side
// holds them.
const int64_t kT0 = comm::Time::Now().UnixMillis();

TEST(HistoryStoreObserver, ToldTheStoredPrefixWithItsIds) {
  HistoryMongo mongo;
  auto store = mongo.NewStore();
  auto observer = std::make_shared<fakes::FakeSnapshotObserver>();
  store->SetHistory(observer, nullptr);

  const std::vector<model::AssetCount> first{Snapshot("a", 1, kT0), Snapshot("b", 2, kT0 + 1)};
  const db::Store::Stored ok = store->AddSnapshots(mongo.Db(), first);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  // The second of this batch has the id of one stored: the ordered insert
  // stops there.
  std::vector<model::AssetCount> second{Snapshot("a", 3, kT0 + 2), Snapshot("a", 4, kT0 + 3),
                                        Snapshot("a", 5, kT0 + 4)};
  // AddSnapshots returns ids as hex text, so the id has to be parsed back before it can collide
  // with the stored _id.
  second[1].Id = comm::ObjectId::FromHex(ok.ids[0]);
  const db::Store::Stored cut = store->AddSnapshots(mongo.Db(), second);
  ASSERT_TRUE(cut.err);

  const auto told = observer->Stores();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].db, mongo.Db());
  EXPECT_EQ(told[0].snapshots.size(), 2u);
  EXPECT_EQ(told[0].ids, ok.ids);
  EXPECT_EQ(told[0].stored, 2u);
  EXPECT_FALSE(told[0].failed);
  // Of the counts 3, 4 and 5 only the 3 is stored: 4 hits the duplicate id and 5 is not tried. The
  // ids list still has one entry per snapshot, 24 hex digits for the stored one and empty text
  // from the failure on.
  EXPECT_EQ(told[1].stored, 1u);
  EXPECT_TRUE(told[1].failed);
  ASSERT_EQ(told[1].ids.size(), 3u);
  EXPECT_EQ(told[1].ids[0].size(), 24u);
  EXPECT_EQ(told[1].ids[1], "");
  EXPECT_EQ(told[1].snapshots[0].Count, 3);
  EXPECT_TRUE(observer->TakenAway().empty());
}

TEST(HistoryStoreObserver, WhatWasStoredBeforeItWasSetIsTakenAway) {
  HistoryMongo mongo;
  auto store = mongo.NewStore();
  store->HoldHistory();
  ASSERT_FALSE(store->AddSnapshots(mongo.Db(), {Snapshot("a", 1, kT0)}).err);
  ASSERT_FALSE(store->AddSnapshots(mongo.Db(), {Snapshot("a", 2, kT0 + 1)}).err);
  auto observer = std::make_shared<fakes::FakeSnapshotObserver>();
  store->SetHistory(observer, nullptr);
  // Two inserts went into the same library before the observer came, yet its name appears once:
  // the list names libraries, not inserts.
  EXPECT_EQ(observer->TakenAway(), std::vector<std::string>{mongo.Db()});
  EXPECT_TRUE(observer->Stores().empty());
  ASSERT_FALSE(store->AddSnapshots(mongo.Db(), {Snapshot("a", 3, kT0 + 2)}).err);
  EXPECT_EQ(observer->Stores().size(), 1u);
  EXPECT_EQ(observer->TakenAway().size(), 1u);
}

TEST(HistoryStoreObserver, TheHistoryReadsTheServedIndexOnly) {
  HistoryMongo mongo;
  auto store = mongo.NewStore();
  ASSERT_FALSE(store->AddSnapshots(mongo.Db(), {Snapshot("a", 1, kT0)}).err);
  auto index = std::make_shared<fakes::FakeHistoryIndex>();
  // MongoDB holds the count 1 and the index answers 99, so the number in the reply shows which of
  // the two was read.
  index->Answer({{"a", kT0, 99}}, db::HistoryMiss::None);
  model::Database library;
  library.Name = mongo.Db();
  const comm::Time start = comm::Time::FromUnixMillis(kT0 - 1000), end = comm::Time::FromUnixMillis(kT0 + 1000);
  store->SetHistory(std::make_shared<fakes::FakeSnapshotObserver>(), index);
  HistoryAnswer served = AnswerOf(*store, mongo.Db(), library, start, end, 1);
  EXPECT_EQ(served.source, "index");
  EXPECT_NE(served.json.find("\"count\":99"), std::string::npos) << served.json;
  // Kept complete here, read elsewhere.
  store->SetHistory(std::make_shared<fakes::FakeSnapshotObserver>(), nullptr);
  HistoryAnswer record = AnswerOf(*store, mongo.Db(), library, start, end, 1);
  EXPECT_EQ(record.source, "store");
  EXPECT_NE(record.json.find("\"count\":1"), std::string::npos) << record.json;
  // Still the single read of the first answer: the second SetHistory took the index out of use.
  EXPECT_EQ(index->Reads().size(), 1u);
}

}  // namespace
