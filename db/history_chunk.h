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

#include <cstdint>
#include <string>
#include <string_view>

namespace db {

inline constexpr int64_t kChunkMillis = 3600000;
inline constexpr uint32_t kSegmentFlag = 0x80000000u;

// The hour of a createTime in Unix milliseconds (rounded toward minus
// infinity, so times before 1970 fall into their own hour too).
inline int64_t ChunkHour(int64_t millis) {
  int64_t h = millis / kChunkMillis;
  return (millis % kChunkMillis < 0) ? h - 1 : h;
}

void AppendRecord(std::string& chunk, int64_t hour, int64_t millis, int64_t count);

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

// Text safe inside a Redis key and its hash tag: letters, digits, '_' and
// '-' kept, every other byte written as %XX.
std::string KeyPart(std::string_view text);

}  // namespace db
