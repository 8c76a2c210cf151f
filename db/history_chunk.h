#pragma once

// The packed form of the history index's chunks: one chunk per library
// database, definition and hour, a run of records of (createTime, count)
// in the order they were stored. A record is the milliseconds since its
// segment's hour (4 bytes, little-endian) and the count as a zigzag varint,
// so a snapshot of a small count takes 5 to 7 bytes.
//
// A snapshot stored after one of a later hour of its definition goes into
// that later chunk, so that the chunks read in hour order give the stored
// order: it comes in a segment of its own hour, opened by a header (4
// bytes: 0x80000000 plus the hours it lies before the chunk's) and closed
// by a header of 0 hours.
//
// This file is the layout's one home: the scripts that write chunks
// (history_scripts.h) open and close segments with the constants that
// ChunkLayoutLua gives them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace db {

inline constexpr int64_t kChunkMillis = 3600000;
inline constexpr uint32_t kSegmentFlag = 0x80000000u;
// createTimes the index holds: well inside what a double (the scripts'
// numbers) keeps exactly.
inline constexpr int64_t kMaxMillis = int64_t{1} << 52;
inline constexpr int64_t kMinMillis = -kMaxMillis;

// The hour of a createTime in Unix milliseconds (rounded toward minus
// infinity, so times before 1970 fall into their own hour too).
inline int64_t ChunkHour(int64_t millis) {
  int64_t h = millis / kChunkMillis;
  return (millis % kChunkMillis < 0) ? h - 1 : h;
}

void AppendRecord(std::string& chunk, int64_t hour, int64_t millis, int64_t count);
// A segment's header: its records lie `hoursBefore` hours before the
// chunk's (0: the segment ends).
void AppendSegment(std::string& chunk, int64_t hoursBefore);
// The layout's constants as Lua locals (kChunkMillis, kSegmentFlag), and
// segment_header(hours) as AppendSegment writes it, for the scripts.
std::string ChunkLayoutLua();

// Calls each(millis, count) for every record of a chunk of `hour`; false
// when the chunk is cut short or malformed.
template <class F>
bool EachRecord(std::string_view chunk, int64_t hour, F each) {
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto* end = p + chunk.size();
  int64_t base = hour * kChunkMillis;
  while (p < end) {
    if (end - p < 4) return false;
    const uint32_t offset = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    if (offset & kSegmentFlag) {
      base = (hour - int64_t(offset & ~kSegmentFlag)) * kChunkMillis;
      continue;
    }
    uint64_t z = 0;
    int shift = 0;
    while (true) {
      if (p == end || shift > 63) return false;
      const unsigned char b = *p++;
      z |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      shift += 7;
    }
    if (offset >= kChunkMillis) return false;
    const auto count = static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
    each(base + offset, count);
  }
  return true;
}

// A run of one definition's records of one hour, in stored order; a
// definition's runs follow each other in stored order too.
struct Group {
  int64_t hour = 0;
  std::string def;  // made safe (KeyPart)
  std::string blob;
  int64_t lo = 0, hi = 0;
};

// Records in stored order gathered into runs, as appends write them.
class Groups {
 public:
  void Add(const std::string& def, int64_t millis, int64_t count);
  size_t Records() const { return records_; }
  std::vector<Group>& All() { return groups_; }
  void Clear() {
    groups_.clear();
    index_.clear();
    records_ = 0;
  }

 private:
  std::vector<Group> groups_;
  std::map<std::string, size_t> index_;  // definition -> its last run
  size_t records_ = 0;
};

// Text safe inside a Redis key and its hash tag: letters, digits, '_' and
// '-' kept, every other byte written as %XX.
std::string KeyPart(std::string_view text);

}  // namespace db
