// The history index on a Redis Cluster of six real nodes: every request
// served after the backfill with the libraries' keys on every master, and
// a master killed or a slot moved while snapshots are stored and windows
// are asked, with no answer other than the record's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/history_chunk.h"
#include "tests/db/history_fixture.h"
#include "tests/db/redis_cluster_stack.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

const std::string kDefs[] = {"62cc00000000000000000001", "62cc00000000000000000002", "62cc00000000000000000003"};

model::Database Library(const std::string& db) {
  static const char* const kLabels[] = {"mesh", "image", "material"};
  model::Database lib;
  lib.Name = db;
  std::vector<model::DbAsset> assets;
  for (int i = 0; i < 3; ++i) assets.push_back({.Id = kDefs[i], .Label = kLabels[i], .Type = 10 * (i + 1)});
  lib.Assets = std::move(assets);
  return lib;
}

int64_t NowMs() { return comm::Time::Now().UnixMillis(); }

std::string MetaKey(const std::string& prefix, const std::string& db) { return prefix + "{" + db::KeyPart(db) + "}:m"; }

// `n` snapshots over the `hours` before now, in batches.
void StorePast(db::Store& store, const std::string& db, int n, int hours) {
  std::vector<model::AssetCount> batch;
  const int64_t from = NowMs() - int64_t{hours} * 3600000;
  for (int i = 0; i < n; ++i) {
    batch.push_back(Snapshot(kDefs[i % 3], i, from + int64_t{i} * hours * 3600000 / n));
    if (batch.size() == 50 || i + 1 == n) {
      ASSERT_FALSE(store.AddSnapshots(db, batch).err);
      batch.clear();
    }
  }
}

// A library with `n` snapshots over the `hours` before now, stored before
// an index on the cluster starts; Indexed() waits for its backfill.
struct IndexedLibrary {
  IndexedLibrary(const RedisClusterStack& cluster, const std::string& prefix, int n, int hours,
                 const std::string& name = "")
      : mongo(name.empty() ? std::make_unique<HistoryMongo>() : std::make_unique<HistoryMongo>(name)),
        db(mongo->Db()),
        prefix(prefix),
        raw(mongo->NewStore()),
        indexed(mongo->NewStore()),
        index(std::make_shared<db::HistoryIndex>(TestSettings(prefix), comm::RedisClient::Options{.Addr = cluster.Addr(1)})) {
    StorePast(*raw, db, n, hours);
    indexed->SetHistory(index, index);
    index->Start(indexed.get());
  }
  bool Indexed() { return WaitIndexed(*index, db, 30s); }
  std::unique_ptr<HistoryMongo> mongo;
  const std::string db, prefix;
  std::shared_ptr<db::Store> raw, indexed;
  std::shared_ptr<db::HistoryIndex> index;
};

// Stores a snapshot made now every 10 ms until stopped, as the intake does.
class Intake {
 public:
  Intake(db::Store& store, std::string db) : thread_([this, &store, db = std::move(db)] {
      for (int64_t count = 0; !stop_; ++count) {
        if (store.AddSnapshots(db, {Snapshot(kDefs[count % 3], count, NowMs())}).err) ++failed_;
        std::this_thread::sleep_for(10ms);
      }
    }) {}
  ~Intake() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// Windows asked of the indexed store and of the record. The index's answer
// is wrong when it differs from the record's while the record gave that
// same answer just before and just after it.
struct Asker {
  db::Store& indexed;
  db::Store& raw;
  std::string db;
  int64_t from;  // the earliest start of a window
  std::mt19937_64 rng{7};
  int checked = 0, fromIndex = 0, wrong = 0;
  std::string firstWrong;

  // One window ending half a second ago; the source the index answered from.
  std::string Ask() {
    static constexpr int64_t kSteps[] = {-1, 1, 60, 3600};
    const model::Database lib = Library(db);
    const comm::Time start = comm::Time::FromUnixMillis(from + static_cast<int64_t>(rng() % 3600000));
    const comm::Time end = comm::Time::FromUnixMillis(NowMs() - 500);
    const int64_t step = kSteps[rng() % 4];
    HistoryAnswer before = AnswerOf(raw, db, lib, start, end, step);
    HistoryAnswer got = AnswerOf(indexed, db, lib, start, end, step);
    HistoryAnswer after = AnswerOf(raw, db, lib, start, end, step);
    if (before.json != after.json) return got.source;
    ++checked;
    if (got.source == "index") ++fromIndex;
    if (got.json != before.json && wrong++ == 0)
      firstWrong = "from " + got.source + ":\n index:  " + got.json.substr(0, 300) + "\n record: " + before.json.substr(0, 300);
    return got.source;
  }
  // Asks until `done` or `limit`; whether `done` came.
  bool AskUntil(const std::function<bool(const std::string& source)>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done(Ask())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Waits until a whole window of everything stored comes from the index and
// is the record's.
void ExpectServedWhole(db::Store& indexed, db::Store& raw, const std::string& db, int64_t from) {
  HistoryAnswer got, want;
  const bool served = WaitUntil(
      [&] {
        const comm::Time start = comm::Time::FromUnixMillis(from), end = comm::Time::FromUnixMillis(NowMs() + 60000);
        want = AnswerOf(raw, db, Library(db), start, end, -1);
        got = AnswerOf(indexed, db, Library(db), start, end, -1);
        return got.source == "index";
      },
      60s);
  EXPECT_TRUE(served) << "the index does not serve " << db << " again";
  EXPECT_EQ(got.json, want.json);
}

TEST(HistoryIndexCluster, ServesEveryLibraryWithKeysOnEveryMaster) {
  RedisClusterStack cluster;
  const std::string prefix = UniqueName("hcl") + ":";
  const auto ranges = cluster.Ranges();
  ASSERT_EQ(ranges.size(), 3u);
  auto masterOf = [&](int slot) {
    for (const auto& r : ranges)
      if (slot >= r.first && slot <= r.last) return r.node;
    return 0;
  };
  // One library on each master.
  const std::vector<std::string> names = LibrariesWhere(cluster, prefix, 3, [&](int slot, const std::vector<int>& taken) {
    for (int t : taken)
      if (masterOf(t) == masterOf(slot)) return false;
    return true;
  });
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::unique_ptr<HistoryMongo>> mongos;
  std::vector<std::shared_ptr<db::Store>> raws, stores;
  for (const auto& name : names) {
    mongos.push_back(std::make_unique<HistoryMongo>(name));
    raws.push_back(mongos.back()->NewStore());
    stores.push_back(mongos.back()->NewStore());
    StorePast(*raws.back(), name, 600, 30);
  }
  auto index = std::make_shared<db::HistoryIndex>(TestSettings(prefix), comm::RedisClient::Options{.Addr = cluster.Addr(1)});
  for (auto& s : stores) s->SetHistory(index, index);
  index->Start(stores[0].get());
  const int64_t t0 = NowMs() - 31 * 3600000;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(WaitIndexed(*index, names[i], 30s));
    for (int k = 0; k < 20; ++k) ASSERT_FALSE(stores[i]->AddSnapshots(names[i], {Snapshot(kDefs[k % 3], k, NowMs())}).err);
    Asker asker{*stores[i], *raws[i], names[i], t0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(asker.Ask(), "index");
    EXPECT_EQ(asker.wrong, 0) << asker.firstWrong;
    EXPECT_GT(asker.checked, 0);
    // The keys are on the master of the library's slot.
    const int node = masterOf(cluster.Slot(MetaKey(prefix, names[i])));
    auto [exists, err] = cluster.Command(node, {"EXISTS", MetaKey(prefix, names[i])});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(exists.integer, 1);
  }
  EXPECT_EQ(index->Stats().AppendsFailed, 0u);
}

TEST(HistoryIndexCluster, AMasterKilledGivesNoWrongAnswerAndTheIndexServesAgain) {
  RedisClusterStack cluster;
  IndexedLibrary lib(cluster, UniqueName("hclkill") + ":", 300, 3);
  ASSERT_TRUE(lib.Indexed());
  const int slot = cluster.Slot(MetaKey(lib.prefix, lib.db));
  const int master = cluster.MasterOf(slot);
  ASSERT_NE(master, 0);

  Intake intake(*lib.indexed, lib.db);
  Asker asker{*lib.indexed, *lib.raw, lib.db, NowMs() - 3 * 3600000};
  ASSERT_TRUE(asker.AskUntil([](const std::string& source) { return source == "index"; }, 30s))
      << "the index did not serve before the kill";
  asker.AskUntil([](const std::string&) { return false; }, 1000ms);
  ASSERT_EQ(cluster.Run("kill-redis" + std::to_string(master)), 0);
  const auto killed = std::chrono::steady_clock::now();
  // Served from the index again once a replica has taken the slot over.
  const bool again = asker.AskUntil(
      [&](const std::string& source) {
        const int now = cluster.MasterOf(slot);
        return source == "index" && now != 0 && now != master;
      },
      120s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_TRUE(again) << "not served from the index within two minutes of the kill";
  std::cerr << "served from the index again " << seconds << " s after the kill\n";
  // A second's more, and at least 20 windows checked in all.
  asker.AskUntil([](const std::string&) { return false; }, 1000ms);
  asker.AskUntil([&](const std::string&) { return asker.checked >= 20; }, 60s);
  intake.Stop();
  EXPECT_EQ(asker.wrong, 0) << asker.firstWrong;
  EXPECT_GE(asker.checked, 20);
  ExpectServedWhole(*lib.indexed, *lib.raw, lib.db, NowMs() - 4 * 3600000);
}

TEST(HistoryIndexCluster, ASlotMovedWhileSnapshotsAreStoredGivesNoWrongAnswer) {
  RedisClusterStack cluster;
  const std::string prefix = UniqueName("hclmove") + ":";
  const auto ranges = cluster.Ranges();
  ASSERT_EQ(ranges.size(), 3u);
  // `redis-cli --cluster reshard` moves a master's first slots: a library
  // among the first few of one.
  const std::vector<std::string> names = LibrariesWhere(cluster, prefix, 1, [&](int slot, const std::vector<int>&) {
    for (const auto& r : ranges)
      if (slot >= r.first && slot < r.first + 8) return true;
    return false;
  });
  ASSERT_EQ(names.size(), 1u);
  const std::string& lib = names[0];
  const int slot = cluster.Slot(MetaKey(prefix, lib));
  RedisClusterStack::Range from{};
  for (const auto& r : ranges)
    if (slot >= r.first && slot <= r.last) from = r;
  const int to = ranges[0].node == from.node ? ranges[1].node : ranges[0].node;

  // Many chunks, so that the slot moves in many steps.
  IndexedLibrary indexedLib(cluster, prefix, 10000, 240, lib);
  ASSERT_TRUE(indexedLib.Indexed());
  db::Store& raw = *indexedLib.raw;
  db::Store& indexed = *indexedLib.indexed;
  db::HistoryIndex& index = *indexedLib.index;
  auto [keys, keysErr] = cluster.Command(from.node, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)});
  ASSERT_FALSE(keysErr);
  EXPECT_GT(keys.integer, 100);

  // The stored hours before the intake, read straight from the index while
  // the slot moves: every answer it vouches for must be this one.
  const int64_t pastLo = NowMs() - 241 * int64_t{3600000}, pastHi = NowMs() - 3600000;
  {
    const model::Database l = Library(lib);
    const HistoryAnswer want = AnswerOf(raw, lib, l, comm::Time::FromUnixMillis(pastLo), comm::Time::FromUnixMillis(pastHi), -1);
    const HistoryAnswer got = AnswerOf(indexed, lib, l, comm::Time::FromUnixMillis(pastLo), comm::Time::FromUnixMillis(pastHi), -1);
    ASSERT_EQ(got.source, "index");
    ASSERT_EQ(got.json, want.json);
  }
  const db::HistoryIndex::Window past = index.Read(lib, pastLo, pastHi);
  ASSERT_TRUE(past.Used);

  Intake intake(indexed, lib);
  // Windows of the last hours, where the live snapshots go: short reads.
  Asker asker{indexed, raw, lib, NowMs() - 2 * 3600000};
  asker.AskUntil([](const std::string&) { return false; }, 1000ms);
  std::atomic<bool> moved{false};
  int status = -1;
  std::thread reshard([&] {
    status = cluster.Run("move-redis-slots", {"redis" + std::to_string(from.node), "redis" + std::to_string(to),
                                              std::to_string(slot - from.first + 1), "1"});
    moved = true;
  });
  int used = 0, unused = 0, differ = 0;
  std::thread reader([&] {
    while (!moved) {
      const db::HistoryIndex::Window w = index.Read(lib, pastLo, pastHi);
      if (!w.Used) {
        ++unused;
        continue;
      }
      ++used;
      bool same = w.Defs.size() == past.Defs.size();
      for (size_t i = 0; same && i < w.Defs.size(); ++i)
        same = w.Defs[i].DefId == past.Defs[i].DefId && w.Defs[i].Rows == past.Defs[i].Rows;
      if (!same) ++differ;
    }
  });
  asker.AskUntil([&](const std::string&) { return moved.load(); }, 120s);
  reshard.join();
  reader.join();
  ASSERT_EQ(status, 0) << "the reshard failed";
  std::cerr << "while the slot moved: " << used << " reads from the index, " << unused << " not\n";
  EXPECT_EQ(differ, 0) << "answers of the index that differ from the record's, of " << used;
  EXPECT_GT(used, 0);
  // Two seconds more, and at least 10 windows checked in all.
  asker.AskUntil([](const std::string&) { return false; }, 2000ms);
  asker.AskUntil([&](const std::string&) { return asker.checked >= 10; }, 60s);
  intake.Stop();
  EXPECT_EQ(asker.wrong, 0) << asker.firstWrong;
  EXPECT_GE(asker.checked, 10);
  EXPECT_EQ(cluster.MasterOf(slot), to);
  auto [exists, err] = cluster.Command(to, {"EXISTS", MetaKey(prefix, lib)});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(exists.integer, 1) << "the library's mark did not move";
  ExpectServedWhole(indexed, raw, lib, NowMs() - 241 * 3600000);
}

TEST(HistoryIndexCluster, ASlotHeldHalfMovedGivesNoWrongAnswer) {
  // The library's mark already on the node the slot goes to, its chunks
  // and listings still on the other: a reader that took the mark there
  // would find no chunk and vouch for an empty window.
  RedisClusterStack cluster;
  IndexedLibrary lib(cluster, UniqueName("hclhalf") + ":", 600, 30);
  ASSERT_TRUE(lib.Indexed());
  const int64_t lo = NowMs() - 31 * int64_t{3600000}, hi = NowMs();
  const db::HistoryIndex::Window past = lib.index->Read(lib.db, lo, hi);
  ASSERT_TRUE(past.Used);
  ASSERT_EQ(past.Defs.size(), 3u);

  const std::string meta = MetaKey(lib.prefix, lib.db);
  const int slot = cluster.Slot(meta);
  const int from = cluster.MasterOf(slot);
  int to = 0;
  for (const auto& r : cluster.Ranges())
    if (r.node != from) to = r.node;
  cluster.BeginMove(slot, from, to);
  cluster.MoveKeys(from, to, {meta});
  int used = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(lib.indexed->AddSnapshots(lib.db, {Snapshot(kDefs[i % 3], i, NowMs())}).err);
    const db::HistoryIndex::Window w = lib.index->Read(lib.db, lo, hi);
    if (!w.Used) continue;
    ++used;
    ASSERT_EQ(w.Defs.size(), past.Defs.size()) << "read " << i;
    for (size_t d = 0; d < w.Defs.size(); ++d) EXPECT_EQ(w.Defs[d].Rows, past.Defs[d].Rows) << "read " << i;
  }
  std::cerr << used << " of 20 reads from the index while the slot was half moved\n";
  cluster.MoveKeys(from, to, cluster.KeysIn(from, slot));
  cluster.EndMove(slot, to);
  ExpectServedWhole(*lib.indexed, *lib.raw, lib.db, lo);
}

}  // namespace
