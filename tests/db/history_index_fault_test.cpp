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
#include "tests/db/history_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

const std::string kDef = "62aa00000000000000000001";

struct Instance {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<db::HistoryIndex> index;
  Instance(const HistoryMongo& mongo, const db::HistorySettings& s, comm::RedisClient::Options o)
      : store(mongo.NewStore()), index(std::make_shared<db::HistoryIndex>(s, std::move(o))) {
    store->SetHistory(index, index);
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
  std::string Check(Instance& at) { return Check(at, t0 - 3600000, t0 + 3600000); }
  std::string Check(Instance& at, int64_t startMs, int64_t endMs) {
    const model::Database lib = Library();
    const comm::Time start = comm::Time::FromUnixMillis(startMs), end = comm::Time::FromUnixMillis(endMs);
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
  early->SetHistory(index, index);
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
  // fault ended must come again by itself, after its back-off (10 s); while
  // requests ask for the library, within a second.
  struct Case {
    const char* name;
    bool asked;
    std::chrono::milliseconds limit;  // from Redis's start until the mark is set
  };
  ASSERT_FALSE(raw->AddLibrary(Library()).err);
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, t0)}).err);
  for (const Case& c : {Case{"by itself", false, 30s}, Case{"asked for", true, 6s}}) {
    SCOPED_TRACE(c.name);
    db::HistorySettings s = TestSettings(UniqueName("hretry") + ":");
    s.BackfillAtStart = true;
    redis.Stop();
    Instance a(mongo, s, {.Addr = redis.Addr()});
    std::this_thread::sleep_for(1s);
    redis.Start();
    const std::vector<std::string> since{"HGET", s.KeyPrefix + "{" + mongo.Db() + "}:m", "since"};
    EXPECT_TRUE(WaitUntil(
        [&] {
          if (c.asked) (void)a.index->Read(mongo.Db(), t0 - 3600000, t0 + 3600000);
          return !redis.Command(since).empty();
        },
        c.limit))
        << "never marked";
    EXPECT_EQ(Check(a), "index");
  }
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

TEST_F(HistoryFaults, BackfillsStayWithinTheirBoundAndAnAskedForLibraryGoesAhead) {
  // Six libraries queued at start-up, two backfills at once: never more
  // than two hold their locks, and the last one queued, asked for by a
  // history request at once, is begun at the first free place, so it is
  // indexed before the three queued ahead of it that were not begun yet.
  std::vector<std::string> libs;
  for (int i = 0; i < 6; ++i) {
    model::Database lib = Library();
    lib.Name = mongo.Db() + "_" + std::to_string(i);
    ASSERT_FALSE(raw->AddLibrary(lib).err);
    libs.push_back(lib.Name);
  }
  db::HistorySettings s = TestSettings(UniqueName("hbound") + ":");
  s.BackfillAtStart = true;
  s.BackfillsAtOnce = 2;
  s.LeaseMs = 600;  // each backfill waits 3 s: long enough to be sampled under a sanitizer
  Instance a(mongo, s, {.Addr = redis.Addr()});
  EXPECT_FALSE(a.index->Read(libs[5], t0 - 3600000, t0 + 3600000).Used);

  std::vector<int> markedAt(libs.size(), -1);  // the sample at which each mark was first seen
  int most = 0, mostRunning = 0;
  for (int sample = 0; sample < 3000; ++sample) {
    int locked = 0, marked = 0;
    for (size_t i = 0; i < libs.size(); ++i) {
      locked += redis.Command({"EXISTS", LibraryKey(s.KeyPrefix, libs[i], "lock")}) == "1" ? 1 : 0;
      if (markedAt[i] < 0 && !redis.Command({"HGET", LibraryKey(s.KeyPrefix, libs[i], "m"), "since"}).empty())
        markedAt[i] = sample;
      marked += markedAt[i] >= 0 ? 1 : 0;
    }
    most = std::max(most, locked);
    mostRunning = std::max<int>(mostRunning, static_cast<int>(a.index->Stats().BackfillsRunning));
    if (marked == static_cast<int>(libs.size()) && !a.index->BackfillPending()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(most, 2) << "backfills holding their locks at once";
  EXPECT_EQ(mostRunning, 2);
  for (size_t i = 0; i < libs.size(); ++i) ASSERT_GE(markedAt[i], 0) << libs[i] << " never indexed";
  for (size_t i = 2; i < 5; ++i) EXPECT_LT(markedAt[5], markedAt[i]) << libs[i] << " went ahead of the asked-for one";
}

// What a test needs to edit one library's index by hand.
struct IndexKeys {
  std::string prefix, db, gen;
  std::string newest;  // the newest live chunk's listing member
  std::string Key(const std::string& tail) const { return LibraryKey(prefix, db, tail); }
  std::string Chunk() const { return Key("c:" + gen + ":" + newest); }
};

TEST_F(HistoryFaults, HandEditsOfRedisNeverGiveAWrongAnswerAndAreRepaired) {
  struct Case {
    const char* name;
    std::function<void(PrivateRedis&, const IndexKeys&)> fault;
    const char* first;  // the reason of a read before the next append; nullptr: none
    bool detected;      // counted as an inconsistency found
  };
  const std::vector<Case> cases = {
      {"the newest live chunk deleted, then appended to",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_EQ(r.Command({"DEL", k.Chunk()}), "1"); }, nullptr, true},
      {"a listed chunk gone",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_EQ(r.Command({"DEL", k.Chunk()}), "1"); }, "chunk_gone", true},
      {"bytes appended to a chunk",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_NE(r.Command({"APPEND", k.Chunk(), "\x01\x02"}), ""); }, nullptr,
       true},
      {"random bytes in a chunk",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_EQ(r.Command({"SET", k.Chunk(), "\xff\xfe\x01"}), "OK"); }, "corrupt",
       true},
      // Its earlier records are handed out before the read fails.
      {"a chunk's last record cut",
       [](PrivateRedis& r, const IndexKeys& k) {
         const std::string length = r.Command({"STRLEN", k.Chunk()});
         EXPECT_NE(r.Command({"SETRANGE", k.Chunk(), std::to_string(std::stoll(length) - 1), "\x80"}), "");
       },
       "corrupt", true},
      {"the chunk listing deleted",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_EQ(r.Command({"DEL", k.Key("k:" + k.gen)}), "1"); }, nullptr,
       true},
      {"the chunk listing of the wrong type",
       [](PrivateRedis& r, const IndexKeys& k) {
         EXPECT_EQ(r.Command({"DEL", k.Key("k:" + k.gen)}), "1");
         EXPECT_EQ(r.Command({"SET", k.Key("k:" + k.gen), "x"}), "OK");
       },
       nullptr, true},
      {"a chunk of the wrong type",
       [](PrivateRedis& r, const IndexKeys& k) {
         EXPECT_EQ(r.Command({"DEL", k.Chunk()}), "1");
         EXPECT_EQ(r.Command({"RPUSH", k.Chunk(), "x"}), "1");
       },
       nullptr, true},
      // Its leases are unknown: every mark goes.
      {"the lease list of the wrong type",
       [](PrivateRedis& r, const IndexKeys& k) {
         EXPECT_EQ(r.Command({"DEL", k.prefix + "{%}:writers"}), "1");
         EXPECT_EQ(r.Command({"SET", k.prefix + "{%}:writers", "x"}), "OK");
       },
       "redis_error", true},
      {"the epoch of the wrong type",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_EQ(r.Command({"HSET", k.prefix + "{%}:epoch", "a", "b"}), "1"); },
       "redis_error", true},
      {"the mark's generation raised by one",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_NE(r.Command({"HINCRBY", k.Key("m"), "gen", "1"}), ""); },
       "corrupt", true},
      // The next backfill must not write into the keys left behind.
      {"the mark deleted, its generation's keys kept",
       [](PrivateRedis& r, const IndexKeys& k) { EXPECT_EQ(r.Command({"DEL", k.Key("m")}), "1"); }, "no_mark", false},
      {"a listing member with a bad escape",
       [](PrivateRedis& r, const IndexKeys& k) {
         const std::string hour = k.newest.substr(2, k.newest.find(':', 2) - 2);
         EXPECT_EQ(r.Command({"ZADD", k.Key("k:" + k.gen), hour, "l:" + hour + ":%zz"}), "1");
       },
       "corrupt", true},
      // Counted in the census too, so that only reading it shows the fault.
      {"a counted listing member with a bad escape",
       [](PrivateRedis& r, const IndexKeys& k) {
         const std::string hour = k.newest.substr(2, k.newest.find(':', 2) - 2), member = "l:" + hour + ":%z";
         EXPECT_EQ(r.Command({"ZADD", k.Key("k:" + k.gen), hour, member}), "1");
         EXPECT_EQ(r.Command({"HSET", k.Key("n:" + k.gen), member, "0"}), "1");
         EXPECT_NE(r.Command({"HINCRBY", k.Key("m"), "nk", "1"}), "");
       },
       "corrupt", true},
      {"a listing member with a bad hour",
       [](PrivateRedis& r, const IndexKeys& k) {
         const std::string hour = k.newest.substr(2, k.newest.find(':', 2) - 2);
         EXPECT_EQ(r.Command({"ZADD", k.Key("k:" + k.gen), hour, "l:x" + hour + ":" + kDef}), "1");
       },
       "corrupt", true},
      {"a mark of the wrong type",
       [](PrivateRedis& r, const IndexKeys& k) {
         EXPECT_EQ(r.Command({"DEL", k.Key("m")}), "1");
         EXPECT_EQ(r.Command({"SADD", k.Key("m"), "gen"}), "1");
       },
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance a(mongo, TestSettings(UniqueName("hedit") + ":"), {.Addr = redis.Addr()});
    ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
    StoreSome(a, 3);
    ASSERT_EQ(Check(a), "index");
    IndexKeys k{a.index->Settings().KeyPrefix, mongo.Db(), "", ""};
    k.gen = redis.Command({"HGET", k.Key("m"), "gen"});
    k.newest = redis.Command({"ZRANGE", k.Key("k:" + k.gen), "-1", "-1"});
    ASSERT_EQ(k.newest.rfind("l:", 0), 0u) << k.newest;
    const uint64_t repairs = a.index->Stats().Repairs;

    c.fault(redis, k);
    if (c.first) {
      const db::HistoryMiss miss = a.index->ReadRows(mongo.Db(), t0 - 3600000, t0 + 3600000, [](auto&&...) {});
      EXPECT_STREQ(db::HistoryMissName(miss), c.first);
      Check(a);
    }
    StoreSome(a, 2);
    Check(a);
    EXPECT_TRUE(WaitSource(a, "index", 30s)) << "never repaired";
    StoreSome(a, 2);
    EXPECT_EQ(Check(a), "index");
    if (c.detected) {
      EXPECT_GT(a.index->Stats().Repairs, repairs);
    }
  }
}

TEST_F(HistoryFaults, ALateListingDeletedIsNoticed) {
  // A snapshot stored after one of the next hour is kept in that later
  // chunk; only the late listing leads a window of its own hour there.
  const int64_t hour = 3600000, h = (t0 / hour - 5) * hour;
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, h + hour + 1000)}).err);
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, h + 1000)}).err);
  Instance a(mongo, TestSettings(UniqueName("hlate") + ":"), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitUntil([&] { return a.index->Read(mongo.Db(), h, h + hour / 2).Used; }, 30s));
  ASSERT_EQ(Check(a, h, h + hour / 2), "index");
  const std::string prefix = a.index->Settings().KeyPrefix;
  const std::string gen = redis.Command({"HGET", LibraryKey(prefix, mongo.Db(), "m"), "gen"});
  ASSERT_EQ(redis.Command({"DEL", LibraryKey(prefix, mongo.Db(), "late:" + gen)}), "1");
  EXPECT_EQ(Check(a, h, h + hour / 2), "store");
  EXPECT_TRUE(WaitUntil([&] { return Check(a, h, h + hour / 2) == "index"; }, 30s)) << "never repaired";
}

TEST_F(HistoryFaults, AWindowBeforeWhatTheIndexHoldsIsReadFromTheRecord) {
  // Snapshots of 25 and 2 hours ago, stored before the index was built with
  // a retention of a day: it holds the second only.
  const int64_t now = comm::Time::Now().UnixMillis(), hour = 3600000;
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, now - 25 * hour)}).err);
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, now - 2 * hour)}).err);
  db::HistorySettings s = TestSettings(UniqueName("hkeep") + ":");
  s.RetentionDays = 1;
  Instance a(mongo, s, {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
  // A reader without a retention of its own has only the mark to go by.
  s.RetentionDays = 0;
  Instance b(mongo, s, {.Addr = redis.Addr()});
  StoreSome(a, 2);
  for (Instance* at : {&a, &b}) {
    EXPECT_EQ(Check(*at, now - 3 * hour, now + hour), "index");
    // Begins before the mark, ends after it.
    EXPECT_EQ(Check(*at, now - 26 * hour, now + hour), "store");
  }
  const db::HistoryMiss miss = b.index->ReadRows(mongo.Db(), now - 26 * hour, now + hour, [](auto&&...) {});
  EXPECT_STREQ(db::HistoryMissName(miss), "before_mark");
}

TEST_F(HistoryFaults, AWriterForgottenPastForgetSecondsTakesEveryMarkAway) {
  db::HistorySettings s = TestSettings(UniqueName("hforget") + ":");
  s.ForgetSeconds = 1;
  Instance a(mongo, s, {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
  StoreSome(a, 2);
  ASSERT_EQ(Check(a), "index");
  // A writer cut from Redis stored a snapshot; its lease ran out 3 s ago.
  ASSERT_FALSE(raw->AddSnapshots(mongo.Db(), {Snapshot(kDef, ++count, comm::Time::Now().UnixMillis())}).err);
  ASSERT_EQ(redis.Command({"ZADD", s.KeyPrefix + "{%}:writers", std::to_string(comm::Time::Now().UnixMillis() - 3000),
                           "a-writer-cut-off"}),
            "1");
  EXPECT_EQ(Check(a), "store");
  a.index->KeepLeaseOnce();
  EXPECT_EQ(redis.Command({"ZSCORE", s.KeyPrefix + "{%}:writers", "a-writer-cut-off"}), "") << "not forgotten";
  Check(a);
  EXPECT_TRUE(WaitSource(a, "index", 30s));
}

TEST_F(HistoryFaults, ARedisThatComesBackWithOlderDataIsNoticed) {
  Instance a(mongo, TestSettings(UniqueName("hold") + ":"), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
  StoreSome(a, 3);
  ASSERT_EQ(redis.Command({"SAVE"}), "OK");
  StoreSome(a, 3);
  ASSERT_EQ(Check(a), "index");
  // Past every lease the saved data holds, then back with what was saved.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * a.index->Settings().LeaseMs));
  redis.Restart();
  ASSERT_NE(redis.Command({"EXISTS", LibraryKey(a.index->Settings().KeyPrefix, mongo.Db(), "m")}), "0")
      << "the saved data did not come back";
  for (int i = 0; i < 10; ++i) {
    Check(a);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(WaitSource(a, "index", 30s));
}

}  // namespace

// An instance under another key prefix on the same Redis stores into the
// same record without appending here: while it is live this prefix's
// answers are the raw ones (from the record), and once it is gone the
// index is rebuilt with what it stored.
TEST_F(HistoryFaults, AnInstanceUnderAnotherKeyPrefixIsSeen) {
  auto settings = [](const std::string& prefix, const std::string& record) {
    db::HistorySettings s = TestSettings(UniqueName(prefix) + ":");
    s.Record = record;
    return s;
  };
  // Another record's instances under their own prefix are no matter.
  Instance elsewhere(mongo, settings("hpre_c", "elsewhere"), {.Addr = redis.Addr()});
  Instance a(mongo, settings("hpre_a", "here"), {.Addr = redis.Addr()});
  ASSERT_TRUE(WaitIndexed(*a.index, mongo.Db(), 30s));
  StoreSome(a, 2);
  EXPECT_EQ(Check(a), "index");
  {
    Instance other(mongo, settings("hpre_b", "here"), {.Addr = redis.Addr()});
    for (int i = 0; i < 5; ++i) {
      StoreSome(other, 1);
      StoreSome(a, 1);
      Check(a);
      std::this_thread::sleep_for(std::chrono::milliseconds(a.index->Settings().LeaseMs / 2));
    }
  }
  EXPECT_TRUE(WaitSource(a, "index", 30s)) << "the index was not rebuilt";
  StoreSome(a, 1);
  EXPECT_EQ(Check(a), "index");
}
