// The history index against the raw walk: random snapshot sets stored
// through the store (some before the index's backfill, some appended live),
// random windows and steps; the count history from the index and from the
// raw window read of the stack's MongoDB must be the same bytes.
//
// One writer stores every snapshot here, so the store's order is the order
// it wrote them in and the comparison is exact. With several writers on one
// definition the store's own order decides the raw answer; the fault test
// checks there that the index keeps each writer's order and every snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/asset_history.h"
#include "comm/time.h"
#include "db/history_chunk.h"
#include "tests/db/history_fixture.h"
#include "tests/db/redis_cluster_stack.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

const std::string kDefs[] = {"62aa00000000000000000001", "62aa00000000000000000002", "62aa00000000000000000003",
                             "62aa0000000000000000dead"};  // the last one is no longer in the library

model::Database Library(const std::string& db) {
  model::Database lib;
  lib.Name = db;
  lib.Assets = std::vector<model::DbAsset>{{.Id = kDefs[0], .Label = "mesh", .Type = 10},
                                           {.Id = kDefs[1], .Label = "image", .Type = 20},
                                           {.Id = kDefs[2], .Label = "material", .Type = 30}};
  return lib;
}

// Snapshots from `from` on, in batches as the intake stores them: times
// mostly rising with many equal ones, counts rising and falling (added and
// removed assets interleaved), now and then one out of order. Live ones
// are never made before `from`, which lies ahead of the moment they are
// stored, so that none is late for the index and a backfill begun after
// them has its cut before all of them (one made before a cut and stored
// after one made after it keeps the library on MongoDB).
void StoreRandom(db::Store& store, const std::string& db, std::mt19937_64& rng, int64_t from, int64_t spanMs, int n,
                 bool live) {
  std::map<std::string, int64_t> counts;
  int64_t ms = from;
  std::vector<model::AssetCount> batch;
  const int64_t meanGap = spanMs / n;
  for (int i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: break;  // the same time as the last one
      case 1: ms += static_cast<int64_t>(rng() % 1000); break;
      default: ms += static_cast<int64_t>(rng() % (2 * meanGap + 1)); break;
    }
    if (rng() % 50 == 0) ms = (ms / db::kChunkMillis + 1) * db::kChunkMillis - (rng() % 2);  // at an hour's edge
    int64_t at = rng() % 40 == 0 ? ms - static_cast<int64_t>(rng() % 600000) : ms;
    if (live) at = std::max(at, from);
    const std::string& def = kDefs[rng() % 4];
    counts[def] += (rng() % 3 == 0) ? -1 : 1;
    if (rng() % 100 == 0) counts[def] += 100000;
    batch.push_back(Snapshot(def, counts[def], at));
    if (batch.size() >= 1 + rng() % 200 || i + 1 == n) {
      db::Store::Stored stored = store.AddSnapshots(db, batch);
      ASSERT_FALSE(stored.err) << stored.err.Message();
      batch.clear();
    }
  }
}

constexpr int64_t kSteps[] = {1,   2,   59,  60,   61, 3600, 86400, -1, -60, api::kMaxStepSeconds, api::kMaxStepSeconds + 1,
                              -api::kMaxStepSeconds - 1, INT64_MAX};

// A random edge of a window in [lo, hi]: anywhere, or at an hour's edge.
int64_t Edge(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  int64_t ms = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
  switch (rng() % 4) {
    case 0: return db::ChunkHour(ms) * db::kChunkMillis;
    case 1: return db::ChunkHour(ms) * db::kChunkMillis - 1;
    case 2: return db::ChunkHour(ms) * db::kChunkMillis + 1;
    default: return ms;
  }
}

// Compares the index's answer with the raw one over random windows; the
// sources the index answered from, counted.
void Compare(db::Store& indexed, db::Store& raw, const std::string& db, std::mt19937_64& rng, int64_t lo, int64_t hi,
             int windows, std::map<std::string, int>& sources) {
  const model::Database lib = Library(db);
  for (int w = 0; w < windows; ++w) {
    int64_t a = Edge(rng, lo, hi), b = Edge(rng, lo, hi);
    if (rng() % 10 != 0 && a > b) std::swap(a, b);  // some windows end before they start
    // Request times carry nanoseconds; the stored ones are whole milliseconds.
    const comm::Time start = comm::Time::FromUnixMillis(a).Add(comm::Duration(rng() % 3 == 0 ? 400000 : 0));
    const comm::Time end = comm::Time::FromUnixMillis(b).Add(comm::Duration(rng() % 3 == 0 ? 999999 : 0));
    std::vector<int64_t> steps;
    for (int k = 0; k < 4; ++k) steps.push_back(kSteps[rng() % std::size(kSteps)]);
    std::vector<HistoryAnswer> want = AnswersOf(raw, db, lib, start, end, steps);
    std::vector<HistoryAnswer> got = AnswersOf(indexed, db, lib, start, end, steps);
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("window " + std::to_string(a) + ".." + std::to_string(b) + " step " + std::to_string(steps[k]));
      ASSERT_EQ(want[k].source, "store");
      ASSERT_FALSE(want[k].json.starts_with("error")) << want[k].json;
      ++sources[got[k].source];
      const std::string& g = got[k].json;
      const std::string& w = want[k].json;
      if (g != w) {
        size_t at = 0;
        while (at < g.size() && at < w.size() && g[at] == w[at]) ++at;
        FAIL() << "differs at " << at << " (source " << got[k].source << "):\n index: "
               << g.substr(at > 80 ? at - 80 : 0, 200) << "\n raw:   " << w.substr(at > 80 ? at - 80 : 0, 200);
      }
    }
  }
}

// The comparison on the Redis at `redis`.
void SameBytesAsTheRawWalk(const std::string& redis) {
  // VORL_TEST_SEED repeats a run's snapshot sets and windows (their times
  // relative to the clock).
  const char* fixed = std::getenv("VORL_TEST_SEED");
  const uint64_t seed = fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  HistoryMongo mongo;
  auto raw = mongo.NewStore();
  auto indexed = mongo.NewStore();
  auto index = std::make_shared<db::HistoryIndex>(TestSettings(UniqueName("hdiff") + ":"),
                                                  comm::RedisClient::Options{.Addr = redis});
  indexed->SetHistory(index, index);
  index->Start(indexed.get());

  // Three days before the backfill (its part of every chunk), then two days
  // appended live after its cut, from ten minutes ahead on.
  const int64_t now = comm::Time::Now().UnixMillis();
  const int64_t day = comm::kDayMillis;
  StoreRandom(*indexed, mongo.Db(), rng, now - 3 * day, 3 * day - 3600000, 2500, false);
  ASSERT_TRUE(WaitIndexed(*index, mongo.Db(), 30s)) << "the backfill did not finish";
  const uint64_t failedBefore = index->Stats().AppendsFailed;
  StoreRandom(*indexed, mongo.Db(), rng, comm::Time::Now().UnixMillis() + 600000, 2 * day, 2500, true);
  // Every live append went through: the index holds them with no backfill
  // in between.
  EXPECT_EQ(index->Stats().AppendsFailed, failedBefore);

  std::map<std::string, int> sources;
  Compare(*indexed, *raw, mongo.Db(), rng, now - 3 * day - 7200000, now + 2 * day + 7200000, 30, sources);
  EXPECT_EQ(sources["store"], 0) << "every window should come from the index";

  // An index that keeps one day: windows that begin earlier come from MongoDB.
  db::HistorySettings keepDay = TestSettings(UniqueName("hdiff_day") + ":");
  keepDay.RetentionDays = 1;
  auto dayIndex = std::make_shared<db::HistoryIndex>(keepDay, comm::RedisClient::Options{.Addr = redis});
  auto dayStore = mongo.NewStore();
  dayStore->SetHistory(dayIndex, dayIndex);
  dayIndex->Start(dayStore.get());
  ASSERT_TRUE(WaitIndexed(*dayIndex, mongo.Db(), 30s));
  sources.clear();
  Compare(*dayStore, *raw, mongo.Db(), rng, now - day + 7200000, now + day, 6, sources);
  EXPECT_EQ(sources["store"], 0);
  Compare(*dayStore, *raw, mongo.Db(), rng, now - 3 * day, now - day, 4, sources);
  EXPECT_GT(sources["store"], 0);
}

TEST(HistoryIndexDiff, SameBytesAsTheRawWalk) { SameBytesAsTheRawWalk(StackRedisAddr()); }

TEST(HistoryIndexDiff, SameBytesAsTheRawWalkOnACluster) {
  RedisClusterStack cluster;
  SameBytesAsTheRawWalk(cluster.Addr(1));
}

TEST(HistoryIndexDiff, AnEventStoredTwiceShowsTwice) {
  // A durable event delivered twice stores two snapshots of the same time
  // and count; the raw read shows both and so must the index.
  HistoryMongo mongo;
  auto raw = mongo.NewStore();
  auto indexed = mongo.NewStore();
  auto index = std::make_shared<db::HistoryIndex>(TestSettings(UniqueName("htwice") + ":"),
                                                  comm::RedisClient::Options{.Addr = StackRedisAddr()});
  indexed->SetHistory(index, index);
  index->Start(indexed.get());
  ASSERT_TRUE(WaitIndexed(*index, mongo.Db(), 30s));
  const int64_t t = comm::Time::Now().UnixMillis();
  for (int delivery = 0; delivery < 2; ++delivery)
    ASSERT_FALSE(indexed->AddSnapshots(mongo.Db(), {Snapshot(kDefs[0], 7, t)}).err);
  const model::Database lib = Library(mongo.Db());
  const comm::Time start = comm::Time::FromUnixMillis(t - 1000), end = comm::Time::FromUnixMillis(t + 1000);
  HistoryAnswer want = AnswerOf(*raw, mongo.Db(), lib, start, end, -1);
  HistoryAnswer got = AnswerOf(*indexed, mongo.Db(), lib, start, end, -1);
  EXPECT_EQ(got.source, "index");
  EXPECT_EQ(got.json, want.json);
  size_t points = 0;
  for (size_t at = got.json.find("\"count\":7"); at != std::string::npos; at = got.json.find("\"count\":7", at + 1))
    ++points;
  EXPECT_EQ(points, 2u) << got.json;
}

TEST(HistoryIndexDiff, LiveAppendsDuringABackfillAreNotDoubled) {
  // Snapshots stored while the backfill runs are appended live and read by
  // the backfill from the record too; each must show once.
  HistoryMongo mongo;
  auto raw = mongo.NewStore();
  auto indexed = mongo.NewStore();
  auto index = std::make_shared<db::HistoryIndex>(TestSettings(UniqueName("hlive") + ":"),
                                                  comm::RedisClient::Options{.Addr = StackRedisAddr()});
  indexed->SetHistory(index, index);
  index->Start(indexed.get());
  const int64_t t0 = comm::Time::Now().UnixMillis();
  ASSERT_FALSE(indexed->AddSnapshots(mongo.Db(), {Snapshot(kDefs[0], 1, t0)}).err);
  index->Backfill(mongo.Db());
  int64_t count = 1;
  const auto until = std::chrono::steady_clock::now() + 2500ms;  // past the backfill's first wait
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(indexed->AddSnapshots(mongo.Db(), {Snapshot(kDefs[1], ++count, comm::Time::Now().UnixMillis())}).err);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitIndexed(*index, mongo.Db(), 30s));
  const model::Database lib = Library(mongo.Db());
  const comm::Time start = comm::Time::FromUnixMillis(t0 - 1000), end = comm::Time::Now().Add(comm::Duration(1000000000));
  HistoryAnswer want = AnswerOf(*raw, mongo.Db(), lib, start, end, -1);
  HistoryAnswer got = AnswerOf(*indexed, mongo.Db(), lib, start, end, -1);
  EXPECT_EQ(got.source, "index");
  EXPECT_EQ(got.json, want.json);
}

TEST(HistoryIndexDiff, AnUnreadableSnapshotKeepsTheLibraryOnTheStore) {
  // The raw read answers such a window with an error; the index must not
  // answer it at all.
  HistoryMongo mongo;
  auto raw = mongo.NewStore();
  auto indexed = mongo.NewStore();
  const int64_t t = comm::Time::Now().UnixMillis();
  ASSERT_FALSE(indexed->AddSnapshots(mongo.Db(), {Snapshot(kDefs[0], 1, t)}).err);
  bson_t* doc = BCON_NEW("defId", BCON_UTF8(kDefs[0].c_str()), "count", BCON_UTF8("3"), "createTime", BCON_DATE_TIME(t));
  mongo.InsertRaw(doc);
  bson_destroy(doc);
  auto index = std::make_shared<db::HistoryIndex>(TestSettings(UniqueName("hbad") + ":"),
                                                  comm::RedisClient::Options{.Addr = StackRedisAddr()});
  indexed->SetHistory(index, index);
  index->Start(indexed.get());
  index->Backfill(mongo.Db());
  ASSERT_TRUE(WaitUntil([&] { return !index->BackfillPending(); }, 30s));
  EXPECT_FALSE(index->Read(mongo.Db(), t - 1000, t + 1000).Used);
  const model::Database lib = Library(mongo.Db());
  const comm::Time start = comm::Time::FromUnixMillis(t - 1000), end = comm::Time::FromUnixMillis(t + 1000);
  HistoryAnswer want = AnswerOf(*raw, mongo.Db(), lib, start, end, 60);
  HistoryAnswer got = AnswerOf(*indexed, mongo.Db(), lib, start, end, 60);
  EXPECT_TRUE(want.json.starts_with("error")) << want.json;
  EXPECT_EQ(got.json, want.json);
}

TEST(HistoryIndexDiff, BackfillAtStartIndexesEveryLibrary) {
  HistoryMongo mongo;
  auto store = mongo.NewStore();
  ASSERT_FALSE(store->AddLibrary(Library(mongo.Db())).err);
  const int64_t t = comm::Time::Now().UnixMillis();
  ASSERT_FALSE(store->AddSnapshots(mongo.Db(), {Snapshot(kDefs[0], 3, t)}).err);
  db::HistorySettings s = TestSettings(UniqueName("hstart") + ":");
  s.BackfillAtStart = true;
  auto index = std::make_shared<db::HistoryIndex>(s, comm::RedisClient::Options{.Addr = StackRedisAddr()});
  store->SetHistory(index, index);
  index->Start(store.get());
  EXPECT_TRUE(index->BackfillPending());
  ASSERT_TRUE(WaitUntil([&] { return !index->BackfillPending(); }, 30s));
  db::HistoryIndex::Window w = index->Read(mongo.Db(), t - 1000, t + 1000);
  ASSERT_TRUE(w.Used) << "not indexed at start-up";
  ASSERT_EQ(w.Defs.size(), 1u);
  EXPECT_EQ(w.Defs[0].Rows, (std::vector<std::pair<int64_t, int64_t>>{{t, 3}}));
}


TEST(HistoryIndexDiff, TheStoredOrderAndEverySnapshotSurviveTheBackfillsStart) {
  // Snapshots stored before a backfill and after it, whatever times they
  // carry: the index answers with the record's bytes. "Slow clock" stores
  // through a second instance whose long lease gives it a long grace, as a
  // writer whose clock runs behind Redis's would look: its snapshots were
  // made before the backfill began and reach it after the backfill read.
  const int64_t h = db::kChunkMillis;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> before;              // (count, millis from now) stored first
    std::vector<std::vector<std::pair<int, int64_t>>> after;  // batches stored after the backfill
    bool slowClock;
  };
  const Case cases[] = {
      // The pair that made the index's order differ: a snapshot hours ahead
      // stored before the backfill, then one of an earlier hour appended live.
      {"ahead, then an earlier hour live", {{1, 3 * h + 60000}}, {{{2, h + 1000}}}, false},
      {"ahead, then behind, both before", {{1, 60000}, {2, -1000}}, {}, false},
      {"ahead and behind before, live in between", {{1, 2 * h}, {2, -1000}}, {{{3, h}, {4, 3 * h}}}, false},
      {"made before the start, stored after", {{1, -3000}}, {{{2, -2000}, {3, -1000}}}, true},
      {"a batch across the start", {{1, -3000}}, {{{2, -2000}, {3, 60000}, {4, -1500}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryMongo mongo;
    auto raw = mongo.NewStore();
    const std::string prefix = UniqueName("horder") + ":";
    const int64_t t = comm::Time::Now().UnixMillis();
    for (const auto& [count, at] : c.before) ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDefs[0], count, t + at)}).err);
    auto indexed = mongo.NewStore();
    auto index = std::make_shared<db::HistoryIndex>(TestSettings(prefix), comm::RedisClient::Options{.Addr = StackRedisAddr()});
    indexed->SetHistory(index, index);
    index->Start(indexed.get());
    auto writer = indexed;
    std::shared_ptr<db::HistoryIndex> slow;
    if (c.slowClock) {
      db::HistorySettings s = TestSettings(prefix);
      s.LeaseMs = 60000;
      slow = std::make_shared<db::HistoryIndex>(s, comm::RedisClient::Options{.Addr = StackRedisAddr()});
      writer = mongo.NewStore();
      writer->SetHistory(slow, slow);
      slow->Start(writer.get());
    }
    ASSERT_TRUE(WaitIndexed(*index, mongo.Db(), 30s));
    for (const auto& batch : c.after) {
      std::vector<model::AssetCount> snapshots;
      for (const auto& [count, at] : batch) snapshots.push_back(Snapshot(kDefs[0], count, t + at));
      ASSERT_FALSE(writer->AddSnapshots(mongo.Db(), snapshots).err);
    }
    const model::Database lib = Library(mongo.Db());
    const comm::Time start = comm::Time::FromUnixMillis(t - h), end = comm::Time::FromUnixMillis(t + 5 * h);
    HistoryAnswer want = AnswerOf(*raw, mongo.Db(), lib, start, end, 0);
    HistoryAnswer got = AnswerOf(*indexed, mongo.Db(), lib, start, end, 0);
    EXPECT_EQ(got.source, "index");
    EXPECT_EQ(got.json, want.json);
    if (slow) slow->Stop();
  }
}

}  // namespace
