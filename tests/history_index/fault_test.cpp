// The history index under Redis faults, with a Redis of the test's own:
// whenever the index answers, the answer is the raw walk's; during a fault
// the history is read from MongoDB (within the index's time-out), and after
// it the index vouches again once it has been rebuilt.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/snapshot_row.h"
#include "tests/history_index/history_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

const std::string kDef = "62aa00000000000000000001";

struct Instance {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<db::HistoryIndex> index;
  Instance(const HistoryMongo& mongo, const db::HistorySettings& s, comm::RedisClient::Options o)
      : store(mongo.NewStore()), index(std::make_shared<db::HistoryIndex>(s, std::move(o))) {
    store->SetHistory(index);
    index->Start(store.get());
  }
  ~Instance() { index->Stop(); }
};

class HistoryFaults : public ::testing::Test {
 protected:
  model::Database Library() const {
    model::Database lib;
    lib.Name = mongo.Db();
    lib.Assets = std::vector<model::DbAsset>{{.Id = kDef, .Label = "mesh", .Type = 10}};
    return lib;
  }
  void StoreSome(Instance& at, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_FALSE(at.store->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, comm::Time::Now().UnixMillis())}).err);
  }
  // The source that answered; fails the test when the answer is not the raw one.
  std::string Check(Instance& at) {
    const model::Database lib = Library();
    const comm::Time start = comm::Time::FromUnixMillis(t0 - 3600000), end = comm::Time::FromUnixMillis(t0 + 3600000);
    HistoryAnswer want = AnswerOf(*raw, mongo.Db(), lib, start, end, -1);
    HistoryAnswer got = AnswerOf(*at.store, mongo.Db(), lib, start, end, -1);
    EXPECT_EQ(got.json, want.json) << "answered from " << got.source;
    return got.source;
  }
  bool WaitSource(Instance& at, const std::string& source, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return Check(at) == source; }, limit);
  }

  PrivateRedis redis;
  HistoryMongo mongo;
  std::shared_ptr<db::Store> raw = mongo.NewStore();
  const int64_t t0 = comm::Time::Now().UnixMillis();
  int64_t count = 0;
};

TEST_F(HistoryFaults, EachFaultFallsBackAndRecovers) {
  struct Case {
    const char* name;
    std::function<void(PrivateRedis&)> fault, recover;
  };
  const std::vector<Case> cases = {
      {"down while events are stored", [](PrivateRedis& r) { r.Stop(); }, [](PrivateRedis& r) { r.Start(); }},
      {"restarted empty", [](PrivateRedis& r) { r.Restart(); }, [](PrivateRedis&) {}},
      {"flushed", [](PrivateRedis& r) { EXPECT_EQ(r.Command({"FLUSHALL"}), "OK"); }, [](PrivateRedis&) {}},
      {"paused", [](PrivateRedis& r) { r.Pause(); }, [](PrivateRedis& r) { r.Resume(); }},
      // Reads still work; the appends fail.
      {"refusing writes",
       [](PrivateRedis& r) {
         EXPECT_EQ(r.Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
         EXPECT_EQ(r.Command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
       },
       [](PrivateRedis& r) { EXPECT_EQ(r.Command({"CONFIG", "SET", "maxmemory", "0"}), "OK"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance a(mongo, TestSettings(UniqueName("hfault") + ":"), {.Addr = redis.Addr()});
    ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
    StoreSome(a, 3);
    EXPECT_EQ(Check(a), "index");

    c.fault(redis);
    StoreSome(a, 3);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Check(a), "store");
    // Bounded by the index's time-out (300 ms a call), not the Redis.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    StoreSome(a, 2);
    EXPECT_EQ(Check(a), "store");

    c.recover(redis);
    EXPECT_TRUE(WaitSource(a, "index", 30s)) << "the index was not rebuilt";
    StoreSome(a, 3);
    EXPECT_EQ(Check(a), "index");
  }
}

TEST_F(HistoryFaults, OneOfTwoInstancesCutFromRedis) {
  // "a" reaches Redis as a user of its own, so that it alone can be cut.
  ASSERT_EQ(redis.Command({"ACL", "SETUSER", "hista", "on", ">pw", "~*", "&*", "+@all"}), "OK");
  const std::string prefix = UniqueName("hcut") + ":";
  Instance a(mongo, TestSettings(prefix), {.Addr = redis.Addr(), .Username = "hista", .Password = "pw"});
  Instance b(mongo, TestSettings(prefix), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*b.index, mongo.Db(), 30s));
  StoreSome(a, 3);
  EXPECT_EQ(Check(b), "index");

  ASSERT_EQ(redis.Command({"ACL", "SETUSER", "hista", "off"}), "OK");
  redis.Command({"CLIENT", "KILL", "USER", "hista"});
  StoreSome(a, 3);
  // Past a's lease, b no longer trusts the index: its answers are the raw ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * a.index->Settings().LeaseMs + 200));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Check(b), "store");
    StoreSome(a, 1);
    StoreSome(b, 1);
  }

  ASSERT_EQ(redis.Command({"ACL", "SETUSER", "hista", "on"}), "OK");
  EXPECT_TRUE(WaitSource(b, "index", 30s)) << "the index was not rebuilt";
  StoreSome(a, 2);
  EXPECT_EQ(Check(b), "index");
  EXPECT_EQ(Check(a), "index");
}

TEST_F(HistoryFaults, SnapshotsStoredBeforeTheIndexExistsTakeTheMarkAway) {
  // An instance stores events before its index is built (at start-up the
  // intake runs before Redis is reached); another instance serves meanwhile.
  const std::string prefix = UniqueName("hearly") + ":";
  Instance b(mongo, TestSettings(prefix), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*b.index, mongo.Db(), 30s));
  auto early = mongo.NewStore();
  early->HoldHistory();
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(early->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, comm::Time::Now().UnixMillis())}).err);
  auto index = std::make_shared<db::HistoryIndex>(TestSettings(prefix), comm::RedisClient::Options{.Addr = redis.Addr()});
  early->SetHistory(index);
  index->Start(early.get());
  // From here on every answer is the raw one, and the index serves again.
  Check(b);
  EXPECT_TRUE(WaitSource(b, "index", 30s));
  index->Stop();
}

TEST_F(HistoryFaults, AnAppendLaterThanTheGraceTakesTheMarkAway) {
  // A backfill trusts the ids of live appends once the appends' grace has
  // passed: a batch one of whose snapshots was made longer ago than that
  // may have come too late for it, so the library is indexed again.
  Instance a(mongo, TestSettings(UniqueName("hlate") + ":"), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
  const int64_t now = comm::Time::Now().UnixMillis();
  const int64_t late = now - 4 * a.index->Settings().LeaseMs - 5000;
  ASSERT_FALSE(a.store->AddSnapshots(mongo.Db(), {Snapshot(kDef, 1, now), Snapshot(kDef, 2, late), Snapshot(kDef, 3, now)}).err);
  EXPECT_FALSE(a.index->Read(mongo.Db(), t0 - 3600000, t0 + 3600000).Used) << "the late batch was vouched for";
  EXPECT_TRUE(WaitSource(a, "index", 30s));
}

TEST_F(HistoryFaults, ARestartedRedisKeepsTheLibrariesItHoldsWhole) {
  // Redis saved, then restarted from what it saved (a new run id): with
  // nothing appended after the save the library keeps its mark and is not
  // backfilled again; with appends after it, those are lost, and the
  // library is read from MongoDB until it is backfilled again.
  struct Case {
    const char* name;
    int afterSave;
    bool backfilledAgain;
  };
  for (const Case& c : {Case{"whole", 0, false}, Case{"older", 3, true}}) {
    SCOPED_TRACE(c.name);
    Instance a(mongo, TestSettings(UniqueName("hrestart") + ":"), {.Addr = redis.Addr()});
    ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
    StoreSome(a, 3);
    ASSERT_EQ(redis.Command({"SAVE"}), "OK");
    StoreSome(a, c.afterSave);
    const uint64_t backfilled = a.index->Stats().Backfilled;
    redis.Restart();
    // The keeper sees the new run id within a third of a lease.
    std::this_thread::sleep_for(std::chrono::milliseconds(a.index->Settings().LeaseMs));
    Check(a);
    EXPECT_TRUE(WaitSource(a, "index", 30s));
    EXPECT_EQ(a.index->Stats().Backfilled > backfilled, c.backfilledAgain);
  }
}

TEST_F(HistoryFaults, TwoWritersOfOneDefinitionKeepTheirOwnOrder) {
  // Both write one definition at once: the store's order of their
  // snapshots is its own, so the index must hold every snapshot the record
  // holds, with each writer's snapshots in the order that writer stored.
  const std::string prefix = UniqueName("hpair") + ":";
  Instance a(mongo, TestSettings(prefix), {.Addr = redis.Addr()});
  Instance b(mongo, TestSettings(prefix), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
  auto write = [&](Instance& at, int64_t parity) {
    for (int batch = 0; batch < 30; ++batch) {
      std::vector<model::AssetCount> snaps;
      for (int i = 0; i < 10; ++i)
        snaps.push_back(Snapshot(kDef, 2 * (batch * 10 + i) + parity, comm::Time::Now().UnixMillis()));
      EXPECT_FALSE(at.store->AddSnapshots(mongo.Db(), snaps).err);
    }
  };
  std::thread ta(write, std::ref(a), 0), tb(write, std::ref(b), 1);
  ta.join();
  tb.join();

  db::HistoryIndex::Window w = b.index->Read(mongo.Db(), t0 - 3600000, t0 + 3600000);
  ASSERT_TRUE(w.Used);
  ASSERT_EQ(w.Defs.size(), 1u);
  std::vector<std::pair<int64_t, int64_t>> rows = w.Defs[0].Rows, stored;
  std::string def;
  ASSERT_FALSE(raw->EachSnapshot(nullptr, mongo.Db(), comm::Time::FromUnixMillis(t0 - 3600000),
                                 comm::Time::FromUnixMillis(t0 + 3600000), [&](const bson_t* doc) {
                                   int64_t ms = 0, n = 0;
                                   comm::Error err = db::ReadSnapshotRow(doc, def, ms, n);
                                   stored.emplace_back(ms, n);
                                   return err;
                                 }));
  int64_t last[2] = {-1, -1};
  for (const auto& [ms, n] : rows) {
    EXPECT_GT(n, last[n % 2]) << "writer " << n % 2 << " out of its order";
    last[n % 2] = n;
  }
  std::sort(rows.begin(), rows.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(rows.size(), 600u);
  EXPECT_EQ(rows, stored);
}

// The keys of the index's library `db` under `prefix` (the test libraries'
// names need no escaping).
std::string LibraryKey(const std::string& prefix, const std::string& db, const std::string& tail) {
  return prefix + "{" + db + "}:" + tail;
}

TEST_F(HistoryFaults, AStartUpBackfillThatFindsTheLockHeldIsTriedAgain) {
  struct Case {
    const char* name;
    const char* lockMs;  // how long the lock is held by hand
    bool release;        // given back by hand once the index has found it held
  };
  const std::vector<Case> cases = {
      {"released", "60000", true},
      {"expired", "2500", false},
  };
  ASSERT_FALSE(raw->AddLibrary(Library()).err);
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, t0)}).err);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::HistorySettings s = TestSettings(UniqueName("hlock") + ":");
    s.BackfillAtStart = true;
    const std::string lock = LibraryKey(s.KeyPrefix, mongo.Db(), "lock"), mark = LibraryKey(s.KeyPrefix, mongo.Db(), "m");
    ASSERT_EQ(redis.Command({"SET", lock, "an-instance-gone", "PX", c.lockMs}), "OK");
    Instance a(mongo, s, {.Addr = redis.Addr()});
    // Held: no backfill here meanwhile.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(redis.Command({"HGET", mark, "since"}), "");
    EXPECT_TRUE(a.index->BackfillPending());
    if (c.release) {
      EXPECT_EQ(redis.Command({"DEL", lock}), "1");
    }
    // Set without any history request.
    EXPECT_TRUE(WaitUntil([&] { return !redis.Command({"HGET", mark, "since"}).empty(); }, 30s)) << "never indexed";
    EXPECT_TRUE(WaitUntil([&] { return !a.index->BackfillPending(); }, 10s));
    EXPECT_EQ(Check(a), "index");
  }
}

TEST_F(HistoryFaults, AStartUpBackfillThatFailsIsTriedAgain) {
  // No request asks for a library at start-up: a backfill that a passing
  // fault ended must come again by itself.
  ASSERT_FALSE(raw->AddLibrary(Library()).err);
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, t0)}).err);
  db::HistorySettings s = TestSettings(UniqueName("hretry") + ":");
  s.BackfillAtStart = true;
  redis.Stop();
  Instance a(mongo, s, {.Addr = redis.Addr()});
  std::this_thread::sleep_for(1s);
  redis.Start();
  const std::vector<std::string> since{"HGET", s.KeyPrefix + "{" + mongo.Db() + "}:m", "since"};
  EXPECT_TRUE(WaitUntil([&] { return !redis.Command(since).empty(); }, 30s)) << "never marked";
  EXPECT_EQ(Check(a), "index");
}

TEST_F(HistoryFaults, AStartUpBackfillsRoundWaitsOnceAndGivesItsLocksBackOnStop) {
  // Three libraries, two of them empty (listed only), backfilled in one
  // round: all three are running at once, during the round's one wait.
  const std::vector<std::string> libs = {mongo.Db(), mongo.Db() + "_b", mongo.Db() + "_c"};
  for (const auto& name : libs) {
    model::Database lib = Library();
    lib.Name = name;
    ASSERT_FALSE(raw->AddLibrary(lib).err);
  }
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, t0)}).err);
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped while it waits" : "to its end");
    db::HistorySettings s = TestSettings(UniqueName("hround") + ":");
    s.BackfillAtStart = true;
    // A wait of 10 s (grace and lease), long enough to be seen on a loaded
    // machine under a sanitizer.
    s.LeaseMs = 2000;
    auto a = std::make_unique<Instance>(mongo, s, comm::RedisClient::Options{.Addr = redis.Addr()});
    ASSERT_TRUE(WaitUntil([&] { return a->index->Stats().BackfillsRunning == 3; }, 30s));
    if (stop) {
      a.reset();
      for (const auto& name : libs) {
        EXPECT_EQ(redis.Command({"EXISTS", LibraryKey(s.KeyPrefix, name, "lock")}), "0") << name;
        EXPECT_EQ(redis.Command({"HGET", LibraryKey(s.KeyPrefix, name, "m"), "since"}), "") << name;
      }
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return !a->index->BackfillPending(); }, 30s));
    EXPECT_EQ(a->index->Stats().BackfillsRunning, 0);
    for (const auto& name : libs)
      EXPECT_NE(redis.Command({"HGET", LibraryKey(s.KeyPrefix, name, "m"), "since"}), "") << name;
    EXPECT_EQ(Check(*a), "index");
  }
}

}  // namespace
