// The chunks as the scripts write them on a real redis-server, read back
// byte for byte: the records the C++ codec packed, and the segments the
// scripts open and close around a record stored after a later hour's, are
// the codec's layout, and the codec reads them back in stored order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "db/history_chunk.h"
#include "db/history_index.h"
#include "db/redis_cluster.h"
#include "history_fixture.h"
#include "tests/fakes/fake_history_record.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::pair<int64_t, int64_t>>;

struct Record {
  int64_t millis, count;
};

// A chunk of `hour` as the layout has it, a record of an earlier hour in a
// segment of its own.
std::string Expected(int64_t hour, const std::vector<Record>& records) {
  std::string chunk;
  for (const Record& r : records) {
    const int64_t own = db::ChunkHour(r.millis);
    if (own != hour) db::AppendSegment(chunk, hour - own);
    db::AppendRecord(chunk, own, r.millis, r.count);
    if (own != hour) db::AppendSegment(chunk, 0);
  }
  return chunk;
}

Rows Decoded(const std::string& chunk, int64_t hour) {
  Rows rows;
  EXPECT_TRUE(db::EachRecord(chunk, hour, [&](int64_t ms, int64_t count) { rows.emplace_back(ms, count); }));
  return rows;
}

Rows RowsOf(const std::vector<Record>& records) {
  Rows rows;
  for (const Record& r : records) rows.emplace_back(r.millis, r.count);
  return rows;
}

TEST(HistoryChunkLayout, WhatTheScriptsWriteIsWhatTheCodecReads) {
  const int64_t hour = db::kChunkMillis;
  // Hours ahead: a live append of what was made long ago takes the mark away.
  const int64_t h0 = (comm::Time::Now().UnixMillis() / hour + 2) * hour, h1 = h0 + hour, h2 = h1 + hour;
  const std::string lib = UniqueName("hlayout"), prefix = UniqueName("hlayout") + ":";
  // The record, in stored order: one of h0 after one of h1 (a segment in the
  // backfill's chunk of h1), and a definition whose name is made safe.
  const std::vector<Record> backfilled{{h1 + 5, 5}, {h0 + 7, -70000}, {h1 + 8, 1 << 20}};
  fakes::FakeHistoryRecord record;
  for (const Record& r : backfilled) record.Add(lib, Snapshot("a", r.count, r.millis));
  record.Add(lib, Snapshot("b/x", INT64_MAX, h1 + 9));
  db::HistoryIndex index(TestSettings(prefix), {.Addr = StackRedisAddr()});
  index.Start(&record);
  ASSERT_TRUE(WaitIndexed(index, lib, 30s));

  // Live appends, the same: one of h1 after one of h2.
  const std::vector<Record> live{{h2 + 1, 1}, {h1 + 3, INT64_MIN}, {h2 + 2, 3}};
  std::vector<model::AssetCount> snapshots;
  std::vector<std::string> ids;
  for (const Record& r : live) {
    snapshots.push_back(Snapshot("a", r.count, r.millis));
    ids.push_back(comm::ObjectId::Generate().Hex());
  }
  index.Stored(lib, snapshots, ids, snapshots.size(), false);

  db::RedisCluster redis({.Addr = StackRedisAddr()});
  const std::string base = prefix + "{" + db::KeyPart(lib) + "}";
  const std::string gen = redis.Command({"HGET", base + ":m", "gen"}).value.str;
  ASSERT_FALSE(gen.empty());
  auto chunk = [&](const std::string& member) { return redis.Command({"GET", base + ":c:" + gen + ":" + member}); };
  const int64_t hour1 = db::ChunkHour(h1), hour2 = db::ChunkHour(h2);
  const struct {
    std::string member;
    int64_t hour;
    std::vector<Record> records;
  } cases[] = {
      {"b:" + std::to_string(hour1) + ":a", hour1, backfilled},
      {"b:" + std::to_string(hour1) + ":b%2Fx", hour1, {{h1 + 9, INT64_MAX}}},
      {"l:" + std::to_string(hour2) + ":a", hour2, live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto [got, err] = chunk(c.member);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(got.kind, comm::RedisReply::Kind::String);
    EXPECT_EQ(got.str, Expected(c.hour, c.records));
    EXPECT_EQ(Decoded(got.str, c.hour), RowsOf(c.records));
  }
  // No chunk of their own hours: they went into the later hour's.
  EXPECT_EQ(chunk("b:" + std::to_string(db::ChunkHour(h0)) + ":a").value.kind, comm::RedisReply::Kind::Nil);
  EXPECT_EQ(chunk("l:" + std::to_string(hour1) + ":a").value.kind, comm::RedisReply::Kind::Nil);

  // Read through the index: a definition's backfilled rows, then its live
  // ones, each in stored order.
  const db::HistoryIndex::Window w = index.Read(lib, h0, h2 + hour - 1);
  ASSERT_TRUE(w.Used);
  ASSERT_EQ(w.Defs.size(), 2u);
  Rows want = RowsOf(backfilled);
  for (const auto& row : RowsOf(live)) want.push_back(row);
  EXPECT_EQ(w.Defs[0].DefId, "a");
  EXPECT_EQ(w.Defs[0].Rows, want);
  EXPECT_EQ(w.Defs[1].Rows, (Rows{{h1 + 9, INT64_MAX}}));
  index.Stop();
}

}  // namespace
