// The packed chunk records: every count and time of an hour comes back, a
// segment of an earlier hour is read against its own hour, and a chunk cut
// short is refused rather than read wrongly.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/history_chunk.h"

namespace {

using Rows = std::vector<std::pair<int64_t, int64_t>>;

Rows Read(const std::string& chunk, int64_t hour, bool* ok = nullptr) {
  Rows rows;
  bool good = db::EachRecord(chunk, hour, [&](int64_t ms, int64_t count) { rows.emplace_back(ms, count); });
  if (ok) *ok = good;
  return rows;
}

TEST(HistoryChunk, RecordsComeBack) {
  struct Case {
    const char* name;
    int64_t millis;
  };
  const Case hours[] = {{"now", 1798732800123}, {"before 1970", -1}, {"year 1", -62135596800000}, {"hour's edge", 7200000}};
  const int64_t counts[] = {0, 1, -1, 63, 64, -65, INT64_MAX, INT64_MIN, 1 << 20};
  for (const Case& c : hours) {
    SCOPED_TRACE(c.name);
    const int64_t hour = db::ChunkHour(c.millis);
    ASSERT_LE(hour * db::kChunkMillis, c.millis);
    ASSERT_GT((hour + 1) * db::kChunkMillis, c.millis);
    std::string chunk;
    Rows want;
    for (int64_t count : counts) {
      const int64_t ms = hour * db::kChunkMillis + (count & 0xfffff) % db::kChunkMillis;
      db::AppendRecord(chunk, hour, ms, count);
      want.emplace_back(ms, count);
    }
    EXPECT_EQ(Read(chunk, hour), want);
  }
}

TEST(HistoryChunk, SegmentsOfEarlierHoursAndCutChunks) {
  const int64_t hour = 500000;
  std::string chunk;
  db::AppendRecord(chunk, hour, hour * db::kChunkMillis + 5, 1);
  // A segment two hours earlier, then back to the chunk's hour.
  const uint32_t two = db::kSegmentFlag + 2;
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((two >> (8 * i)) & 0xff));
  db::AppendRecord(chunk, hour - 2, (hour - 2) * db::kChunkMillis + 7, 2);
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((db::kSegmentFlag >> (8 * i)) & 0xff));
  db::AppendRecord(chunk, hour, hour * db::kChunkMillis + 9, 3);
  EXPECT_EQ(Read(chunk, hour), (Rows{{hour * db::kChunkMillis + 5, 1},
                                     {(hour - 2) * db::kChunkMillis + 7, 2},
                                     {hour * db::kChunkMillis + 9, 3}}));

  std::string big;
  db::AppendRecord(big, hour, hour * db::kChunkMillis, INT64_MAX);
  for (size_t cut = 1; cut < big.size(); ++cut) {
    bool ok = true;
    Read(big.substr(0, cut), hour, &ok);
    EXPECT_FALSE(ok) << cut;
  }
}

}  // namespace
