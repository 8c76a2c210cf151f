// The store's count series read at a list of times against the same series
// read whole: for every time the count in force must be the same, from the
// history index's chunks and from the record, while the reads at times take
// fewer snapshots than the whole window holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "api/prom/count_source.h"
#include "db/history_chunk.h"
#include "tests/db/history_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using api::prom::Sample;
using api::prom::SelectedSeries;

// A busy definition, one of a snapshot every few hours, and one never stored.
const std::string kDefs[] = {"62cc00000000000000000001", "62cc00000000000000000002", "62cc00000000000000000003"};

// Snapshots from `from` on, over about `spanMs`: many of one millisecond,
// hours skipped, now and then one stored after later ones (a later hour's
// chunk then holds it).
void StoreSnapshots(db::Store& store, const std::string& db, std::mt19937_64& rng, int64_t from, int64_t spanMs,
                    int n) {
  int64_t ms = from;
  int64_t count = 0;
  std::vector<model::AssetCount> batch;
  for (int i = 0; i < n; ++i) {
    if (rng() % 4 != 0) ms += static_cast<int64_t>(rng() % (2 * spanMs / n + 1));
    if (rng() % 30 == 0) ms += 3 * db::kChunkMillis;
    const int64_t at = rng() % 25 == 0 ? std::max(from, ms - static_cast<int64_t>(rng() % 7200000)) : ms;
    count += rng() % 3 == 0 ? -1 : 1;
    batch.push_back(Snapshot(kDefs[rng() % 20 == 0 ? 1 : 0], count, at));
    if (batch.size() >= 1 + rng() % 50 || i + 1 == n) {
      ASSERT_FALSE(store.AddSnapshots(db, batch).err);
      batch.clear();
    }
  }
}

std::vector<SelectedSeries> Series(const std::string& db) {
  std::vector<SelectedSeries> out;
  for (const std::string& def : kDefs) out.push_back(SelectedSeries{{{"definition", def}}, db, def, {}});
  return out;
}

// The count in force at t ("-" before the first): the last sample at or before it.
std::string InForceAt(const std::vector<Sample>& samples, int64_t t) {
  std::string out = "-";
  for (const Sample& s : samples)
    if (s.ms <= t) out = std::to_string(s.ms) + "=" + std::to_string(static_cast<int64_t>(s.value));
  return out;
}

// At each of `times`, the answers read at times agree with the whole
// window's; the samples taken and those of the whole window, summed.
void CompareAt(db::Store& store, const std::string& db, const std::vector<int64_t>& times, size_t& whole,
               size_t& taken, api::prom::ReadMode mode = {}) {
  std::vector<SelectedSeries> all = Series(db), at = Series(db);
  api::prom::CountSource source(store, nullptr, mode);
  ASSERT_FALSE(source.Read(all, times.front(), times.back(), nullptr).status);
  ASSERT_FALSE(source.Read(at, times.front(), times.back(), &times).status);
  for (size_t d = 0; d < all.size(); ++d) {
    whole += all[d].samples.size();
    taken += at[d].samples.size();
    for (int64_t t : times)
      ASSERT_EQ(InForceAt(at[d].samples, t), InForceAt(all[d].samples, t)) << kDefs[d] << " at " << t;
  }
}

// The same over random grids of times.
void Compare(db::Store& store, const std::string& db, std::mt19937_64& rng, int64_t lo, int64_t hi, int grids,
             size_t maxTimes, size_t& whole, size_t& taken, api::prom::ReadMode mode = {}) {
  for (int g = 0; g < grids; ++g) {
    const int64_t start = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
    const int64_t steps[] = {1000, 59000, db::kChunkMillis, 9000000, 25000000};
    const int64_t step = steps[rng() % std::size(steps)];
    std::vector<int64_t> times;
    for (int64_t t = start; t <= hi && times.size() < maxTimes; t += step) times.push_back(t);
    SCOPED_TRACE("from " + std::to_string(start) + " step " + std::to_string(step));
    CompareAt(store, db, times, whole, taken, mode);
  }
}

// VORL_TEST_SEED repeats a run's snapshots and times (relative to the clock).
uint64_t TestSeed() {
  const char* fixed = std::getenv("VORL_TEST_SEED");
  return fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
}

// A store of the library whose history reads go through an index of its own.
std::pair<std::shared_ptr<db::Store>, std::shared_ptr<db::HistoryIndex>> WithIndex(const HistoryMongo& mongo) {
  // Leases and calls given time: the record's reads beside them load the machine.
  db::HistorySettings settings = TestSettings(UniqueName("pcount") + ":");
  settings.LeaseMs = 2000;
  settings.TimeoutMs = 2000;
  auto index = std::make_shared<db::HistoryIndex>(settings, comm::RedisClient::Options{.Addr = StackRedisAddr()});
  auto store = mongo.NewStore();
  store->SetHistory(index, index);
  index->Start(store.get());
  return {store, index};
}

TEST(CountSource, TheCountInForceAtEachTimeReadsLessAndAgreesWithTheWholeWindow) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  HistoryMongo mongo;
  auto raw = mongo.NewStore();
  auto [indexed, index] = WithIndex(mongo);

  // Two days before the backfill, then a day appended live from ten minutes ahead on.
  const int64_t now = comm::Time::Now().UnixMillis();
  const int64_t day = 86400000;
  StoreSnapshots(*indexed, mongo.Db(), rng, now - 2 * day, 2 * day - 3600000, 3000);
  ASSERT_TRUE(WaitIndexed(*index, mongo.Db(), 30s)) << "the backfill did not finish";
  StoreSnapshots(*indexed, mongo.Db(), rng, now + 600000, day, 1500);

  const int64_t lo = now - 2 * day - 7200000, hi = now + day + 7200000;
  size_t whole = 0, taken = 0;
  Compare(*indexed, mongo.Db(), rng, lo, hi, 12, 300, whole, taken);
  // Prometheus.IndexPerStep 0: every chunk of the window, the same counts.
  Compare(*indexed, mongo.Db(), rng, lo, hi, 2, 300, whole, taken, api::prom::ReadMode{false, true});
  // Where the index vouches, it reads at times far fewer of its chunks' rows.
  ASSERT_TRUE(WaitIndexed(*index, mongo.Db(), 30s));
  const std::vector<int64_t> times = {now - day, now - day + 1, now, now + day / 2};
  std::multiset<std::tuple<std::string, int64_t, int64_t>> atRows, allRows;
  db::HistoryMiss miss = index->ReadRowsAt(
      mongo.Db(), now - 2 * day, now + day, times,
      [&](const std::string& def, int64_t ms, int64_t count) { atRows.emplace(def, ms, count); });
  EXPECT_EQ(miss, db::HistoryMiss::None) << db::HistoryMissName(miss);
  miss = index->ReadRows(mongo.Db(), now - 2 * day, now + day,
                         [&](const std::string& def, int64_t ms, int64_t count) { allRows.emplace(def, ms, count); });
  EXPECT_EQ(miss, db::HistoryMiss::None) << db::HistoryMissName(miss);
  EXPECT_TRUE(std::includes(allRows.begin(), allRows.end(), atRows.begin(), atRows.end()));
  // Four times over three days: the chunks of about eight hours a definition, and late ones.
  EXPECT_LT(atRows.size() * 3, allRows.size());

  // The record (each read there is a query of its own: fewer and shorter
  // grids). Over the three days at 40 times it takes far fewer snapshots
  // (a random grid may fall on a window of a few snapshots only, where
  // reading back to the count in force takes more than the window holds).
  whole = taken = 0;
  Compare(*raw, mongo.Db(), rng, lo, hi, 4, 40, whole, taken);
  whole = taken = 0;
  std::vector<int64_t> spread;
  for (int i = 0; i < 40; ++i) spread.push_back(lo + (hi - lo) * i / 39);
  CompareAt(*raw, mongo.Db(), spread, whole, taken);
  EXPECT_LT(taken * 2, whole) << "the record's reads at times should take fewer snapshots";
  // Prometheus.RecordPerStep 0: the record's whole window, the same counts.
  Compare(*raw, mongo.Db(), rng, lo, hi, 2, 300, whole, taken, api::prom::ReadMode{true, false});
}

}  // namespace
