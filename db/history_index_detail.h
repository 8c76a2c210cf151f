#pragma once

// What the history index's files share: its bounds, the steady clock in
// milliseconds, reading a Redis number, and the backfill's runs of records.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "comm/redis_client.h"
#include "db/history_chunk.h"

namespace db::history_detail {

// createTimes the index holds: well inside what a double (the scripts'
// numbers) keeps exactly.
inline constexpr int64_t kMaxMillis = int64_t{1} << 52;
inline constexpr int64_t kMinMillis = -kMaxMillis;
inline constexpr size_t kFillBatch = 16384;
inline constexpr int64_t kLockMs = 60000;

inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline bool ToInt(const comm::RedisReply& r, int64_t& out) {
  if (r.kind == comm::RedisReply::Kind::Integer) {
    out = r.integer;
    return true;
  }
  if (r.kind != comm::RedisReply::Kind::String) return false;
  try {
    size_t used = 0;
    out = std::stoll(r.str, &used);
    return used == r.str.size();
  } catch (const std::exception&) {
    return false;
  }
}

// A run of one definition's records of one hour, in stored order; a
// definition's runs follow each other in stored order too.
struct Group {
  int64_t hour = 0;
  std::string def;
  std::string blob;
  int64_t lo = 0, hi = 0;
};

class Groups {
 public:
  void Add(const std::string& def, int64_t millis, int64_t count) {
    const int64_t hour = ChunkHour(millis);
    auto [it, added] = index_.try_emplace(def, groups_.size());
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

}  // namespace db::history_detail
