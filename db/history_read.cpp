// The history index's read side: a window answered from the chunks when the
// index can prove it holds every snapshot of it, else a typed reason.

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/history_chunk.h"
#include "db/history_index.h"
#include "db/history_index_detail.h"

namespace db {
namespace {

using namespace history_detail;

bool WholeNumber(std::string_view text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text KeyPart made; false when `text` is not such a text.
bool FromKeyPart(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (KeyPart(std::string_view(&c, 1)).size() != 1) return false;
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

const char* HistoryMissName(HistoryMiss miss) {
  static constexpr const char* kNames[kHistoryMisses] = {
      "none",         "redis_down",  "redis_error", "dirty",   "no_mark",    "filling", "epoch",
      "lease_expired", "before_mark", "retention",   "changed", "chunk_gone", "corrupt"};
  const auto i = static_cast<size_t>(miss);
  return i < kHistoryMisses ? kNames[i] : "corrupt";
}

bool HistoryIndex::ReadRows(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each,
                            HistoryMiss* miss) {
  HistoryMiss why = HistoryMiss::None;
  try {
    why = Look(db, startMs, endMs, each);
  } catch (const std::exception&) {
    // Nothing the index holds may fail a request: it is read from the record.
    Repair(db, "");
    why = HistoryMiss::Corrupt;
  }
  if (why != HistoryMiss::None) misses_[static_cast<size_t>(why)].fetch_add(1);
  if (miss) *miss = why;
  return why == HistoryMiss::None;
}

HistoryMiss HistoryIndex::Look(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each) {
  using Miss = HistoryMiss;
  using Kind = comm::RedisReply::Kind;
  if (SteadyMs() < readerDownUntil_.load() || writerDown_.load()) return Miss::RedisDown;
  {
    // What this instance failed to append is not in the index.
    std::lock_guard lock(mu_);
    if (dirty_.count(db)) return Miss::Dirty;
  }
  startMs = std::clamp(startMs, kMinMillis, kMaxMillis);
  endMs = std::clamp(endMs, kMinMillis, kMaxMillis);
  if (endMs < startMs) return Miss::None;  // no snapshot lies in such a window
  const std::string base = Base(db);
  const std::string meta = base + ":m";
  auto fail = [&] {
    readerDownUntil_ = SteadyMs() + 1000;
    return Miss::RedisDown;
  };
  auto corrupt = [&](const std::string& gen) {
    Repair(db, gen);
    return Miss::Corrupt;
  };
  std::vector<std::vector<std::string>> first{
      EvalCommand(meta_, {meta, base + ":lock"},
                  {base, std::to_string(ChunkHour(startMs)), std::to_string(ChunkHour(endMs))}),
      {"ZRANGE", writersKey_, "0", "-1", "WITHSCORES"},
      {"GET", epochKey_}};
  RedisCluster& reader = *readers_[nextReader_.fetch_add(1) % readers_.size()];
  const int64_t asked = SteadyMs();
  auto got = reader.Pipeline(first);
  // A connection that broke since its last use (a restarted Redis) fails
  // at once: one more try on a new one.
  if (got.err && SteadyMs() - asked < settings_.TimeoutMs / 2) got = reader.Pipeline(first);
  if (got.err) return fail();
  if (got.value[0].err && got.value[0].err.Message().rfind("NOSCRIPT", 0) == 0) {
    if (LoadScript(reader, meta_)) return fail();
    first[0] = EvalCommand(meta_, {meta, base + ":lock"},
                           {base, std::to_string(ChunkHour(startMs)), std::to_string(ChunkHour(endMs))});
    got = reader.Pipeline(first);
    if (got.err) return fail();
  }
  const auto& replies = got.value;
  if (replies.size() != 3) return Miss::RedisError;
  for (const auto& r : replies)
    if (r.err) return Miss::RedisError;
  const auto& m = replies[0].value.elements;
  if (m.size() == 2) return corrupt("");  // the mark is not a hash
  if (m.size() != 11) return Miss::RedisError;
  int64_t secs = 0, micros = 0, since = 0, lockHeld = 0, agrees = 0;
  if (!ToInt(m[0], secs) || !ToInt(m[1], micros)) return Miss::RedisError;
  const int64_t now = secs * 1000 + micros / 1000;
  const bool hasGen = m[2].kind == Kind::String;
  const bool hasSince = ToInt(m[3], since);
  const std::string epoch = replies[2].value.kind == Kind::String ? replies[2].value.str : "0";
  const bool sameEpoch = m[4].kind == Kind::String && m[4].str == epoch;
  const bool filling = m[5].kind == Kind::String;
  (void)ToInt(m[6], lockHeld);
  if (!hasGen || !hasSince || !sameEpoch) {
    AskedFor(db, !(filling && lockHeld));
    if (filling) return Miss::Filling;
    return hasGen && hasSince ? Miss::Epoch : Miss::NoMark;
  }
  const std::string& gen = m[2].str;
  // Every writer's lease must be live: one that is not may have missed
  // appends that the record holds.
  const auto& writers = replies[1].value.elements;
  for (size_t i = 1; i < writers.size(); i += 2) {
    double expiry = 0;
    const std::string& text = writers[i].str;
    if (std::from_chars(text.data(), text.data() + text.size(), expiry).ec != std::errc()) return Miss::RedisError;
    if (expiry <= static_cast<double>(now)) return Miss::LeaseExpired;
  }
  // A window that begins before the mark is read whole from the record:
  // joining its older part to the index's could put a snapshot stored out
  // of time order on the wrong side of the other.
  if (startMs < since) return Miss::BeforeMark;
  if (settings_.RetentionDays > 0 &&
      startMs < (ChunkHour(now - RetentionMs()) + 1) * kChunkMillis)
    return Miss::Retention;
  if (!ToInt(m[9], agrees) || agrees != 1) return corrupt(gen);

  struct Member {
    std::string def;
    int64_t hour;
    char part;
    size_t key;
    int64_t length;
  };
  std::vector<Member> members;
  std::vector<std::string> mget{"MGET"};
  const int64_t loHour = ChunkHour(startMs);
  std::vector<const comm::RedisReply*> listed;
  for (const auto& e : m[7].elements) listed.push_back(&e);
  // Chunks of later hours that hold records of the window's hours.
  for (const auto& e : m[8].elements) listed.push_back(&e);
  const auto& lengths = m[10].elements;
  if (lengths.size() != listed.size()) return corrupt(gen);
  std::set<std::string> seen;
  for (size_t i = 0; i < listed.size(); ++i) {
    // "<b|l>:<hour>:<def>"
    const std::string& s = listed[i]->str;
    if (!seen.insert(s).second) continue;
    const size_t second = s.find(':', 2);
    int64_t hour = 0, length = 0;
    Member mb;
    if (s.size() < 4 || (s[0] != 'b' && s[0] != 'l') || s[1] != ':' || second == std::string::npos ||
        !WholeNumber(std::string_view(s).substr(2, second - 2), hour) ||
        !FromKeyPart(std::string_view(s).substr(second + 1), mb.def) || !ToInt(lengths[i], length) || length < 0)
      return corrupt(gen);
    if (hour < loHour) continue;
    mb.hour = hour;
    mb.part = s[0];
    mb.key = mget.size();
    mb.length = length;
    members.push_back(std::move(mb));
    mget.push_back(base + ":c:" + gen + ":" + s);
  }
  std::vector<std::vector<std::string>> second;
  if (mget.size() > 1) second.push_back(mget);
  second.push_back({"HMGET", meta, "gen", "since"});
  auto [chunks, chunkErr] = reader.Pipeline(second);
  if (chunkErr) return fail();
  if (chunks.size() != second.size()) return Miss::RedisError;
  const auto& check = chunks.back();
  if (check.err) return Miss::RedisError;
  if (check.value.elements.size() != 2 || check.value.elements[0].str != gen ||
      check.value.elements[1].kind != Kind::String)
    return Miss::Changed;
  if (!members.empty() && (chunks[0].err || chunks[0].value.elements.size() != mget.size() - 1))
    return Miss::RedisError;
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    // A definition's backfilled records were all stored before its live ones.
    return std::tie(a.def, a.part, a.hour) < std::tie(b.def, b.part, b.hour);
  });
  // A chunk listed and gone (evicted, deleted), or shorter than it was
  // written: nothing to vouch for.
  for (const Member& mb : members) {
    const comm::RedisReply& c = chunks[0].value.elements[mb.key - 1];
    if (c.kind != Kind::String) {
      Repair(db, gen);
      return Miss::ChunkGone;
    }
    if (c.str.size() < static_cast<size_t>(mb.length)) return corrupt(gen);
  }
  // Read as long as they were when listed: what came since is a later read's.
  for (const Member& mb : members) {
    const std::string& c = chunks[0].value.elements[mb.key - 1].str;
    if (!EachRecord(std::string_view(c).substr(0, static_cast<size_t>(mb.length)), mb.hour,
                    [&](int64_t ms, int64_t count) {
                      if (ms >= startMs && ms <= endMs) each(mb.def, ms, count);
                    }))
      return corrupt(gen);
  }
  return Miss::None;
}

HistoryIndex::Window HistoryIndex::Read(const std::string& db, int64_t startMs, int64_t endMs) {
  Window out;
  out.Used = ReadRows(db, startMs, endMs, [&out](const std::string& def, int64_t ms, int64_t count) {
    if (out.Defs.empty() || out.Defs.back().DefId != def) out.Defs.push_back(Series{def, {}});
    out.Defs.back().Rows.emplace_back(ms, count);
  });
  if (!out.Used) out.Defs.clear();
  return out;
}

}  // namespace db
