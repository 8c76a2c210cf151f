/*
 * Packs snapshots into the bytes that EachRecord reads back. Groups::Add appends each record to
 * its definition's latest run through AppendRecord, while AppendSegment and the Lua text write one
 * header layout from the same constants.
 */
#include "db/history_chunk.h"

#include <algorithm>

namespace db {

void AppendRecord(std::string& chunk, int64_t hour, int64_t millis, int64_t count) {
  // hour must be ChunkHour(millis), which keeps the offset within 0 to 3599999; EachRecord rejects
  // a larger one, or takes it for a segment header once the top bit is set.
  const auto offset = static_cast<uint32_t>(millis - hour * kChunkMillis);
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((offset >> (8 * i)) & 0xff));
  // Zigzag keeps small negative counts short: -1 becomes 1, and 64 becomes 128, stored as 0x80
  // 0x01.
  uint64_t z = (static_cast<uint64_t>(count) << 1) ^ static_cast<uint64_t>(count >> 63);
  while (z >= 0x80) {
    chunk.push_back(static_cast<char>((z & 0x7f) | 0x80));
    z >>= 7;
  }
  chunk.push_back(static_cast<char>(z));
}

void AppendSegment(std::string& chunk, int64_t hoursBefore) {
  const uint32_t header = kSegmentFlag + static_cast<uint32_t>(hoursBefore);
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((header >> (8 * i)) & 0xff));
}

std::string ChunkLayoutLua() {
  return "local kChunkMillis = " + std::to_string(kChunkMillis) + "\nlocal kSegmentFlag = " +
         std::to_string(kSegmentFlag) + R"lua(
local function segment_header(hours)
  local v = kSegmentFlag + hours
  return string.char(v % 256, math.floor(v / 256) % 256, math.floor(v / 65536) % 256, math.floor(v / 16777216))
end
)lua";
}

void Groups::Add(const std::string& def, int64_t millis, int64_t count) {
  const int64_t hour = ChunkHour(millis);
  auto [it, added] = index_.try_emplace(def, groups_.size());
  // Returning to an earlier hour opens a new run too, so hours 5, 6, 5 give three runs and stored
  // order survives.
  if (added || groups_[it->second].hour != hour) {
    it->second = groups_.size();
    groups_.push_back(Group{hour, KeyPart(def), {}, millis, millis});
  }
  Group& g = groups_[it->second];
  AppendRecord(g.blob, hour, millis, count);
  g.lo = std::min(g.lo, millis);
  g.hi = std::max(g.hi, millis);
  ++records_;
}

std::string KeyPart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      // '%' is itself escaped, so different texts never give the same key part.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace db
