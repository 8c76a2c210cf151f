// The history index's read side: a window answered from the chunks when the
// index can prove it holds every snapshot of it, else a typed reason.

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/history_chunk.h"
#include "db/history_index.h"

namespace db {
namespace {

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

// A listed chunk as the per-step choice sees it.
struct ChunkSpan {
  std::string_view def;
  int64_t hour = 0;
  int64_t earliest = 0;  // the earliest hour of the rows it holds
};

// Which chunks can hold a definition's last row at or before one of
// `times`. Every listed chunk holds rows of its own hour; a late one holds
// rows of earlier hours too, from `earliest` on. For a time of hour h and
// the latest hour g before it that has a chunk, that row lies in an hour of
// [g, h]: in the chunks of g and h, or in a late chunk holding such hours.
std::vector<char> Needed(const std::vector<ChunkSpan>& chunks, const std::vector<int64_t>& times) {
  std::map<std::string_view, std::vector<int64_t>> hours;
  for (const ChunkSpan& c : chunks) hours[c.def].push_back(c.hour);
  // Per definition, for each time: [g, h] (g: none below every hour), and
  // the hours g and h of every time, sorted.
  struct Spans {
    std::vector<std::pair<int64_t, int64_t>> spans;
    std::vector<int64_t> ends;
  };
  std::map<std::string_view, Spans> of;
  for (auto& [def, list] : hours) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    Spans& d = of[def];
    for (int64_t t : times) {
      const int64_t h = ChunkHour(t);
      auto it = std::lower_bound(list.begin(), list.end(), h);
      const int64_t g = it == list.begin() ? INT64_MIN : *(it - 1);
      d.spans.emplace_back(g, h);
      d.ends.push_back(g);
      d.ends.push_back(h);
    }
    std::sort(d.ends.begin(), d.ends.end());
  }
  std::vector<char> out(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkSpan& c = chunks[i];
    const Spans& d = of[c.def];
    out[i] = std::binary_search(d.ends.begin(), d.ends.end(), c.hour);
    if (!out[i] && c.earliest < c.hour)
      for (const auto& [g, h] : d.spans)
        if (c.earliest <= h && c.hour > g) out[i] = 1;
  }
  return out;
}

}  // namespace

struct HistoryIndex::Listed {
  std::string def;
  int64_t hour;
  char part;
  size_t key;  // its place in the MGET
  int64_t length;
  std::string name;  // in the listing
};

HistoryMiss HistoryIndex::ReadRows(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each) {
  return ReadWith(db, startMs, endMs, nullptr, each);
}

HistoryMiss HistoryIndex::ReadRowsAt(const std::string& db, int64_t startMs, int64_t endMs,
                                     const std::vector<int64_t>& times, const RowFn& each) {
  return ReadWith(db, startMs, endMs, &times, each);
}

HistoryMiss HistoryIndex::ReadWith(const std::string& db, int64_t startMs, int64_t endMs,
                                   const std::vector<int64_t>* times, const RowFn& each) {
  HistoryMiss why = HistoryMiss::None;
  try {
    why = Look(db, startMs, endMs, each, times);
  } catch (const std::exception&) {
    // Nothing the index holds may fail a request: it is read from the record.
    Repair(db, "");
    why = HistoryMiss::Corrupt;
  }
  if (why != HistoryMiss::None) misses_[static_cast<size_t>(why)].fetch_add(1);
  return why;
}

HistoryMiss HistoryIndex::Look(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each,
                               const std::vector<int64_t>* times) {
  using Miss = HistoryMiss;
  using Kind = comm::RedisReply::Kind;
  if (SteadyMs() < readerDownUntil_.load() || writerDown_.load()) return Miss::RedisDown;
  if (IsDirty(db)) return Miss::Dirty;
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
  RedisCluster& reader = *readers_[nextReader_.fetch_add(1) % readers_.size()];
  auto got = ReadMark(reader, base, startMs, endMs);
  if (got.err) return fail();
  const auto& replies = got.value;
  if (replies.size() != 3) return Miss::RedisError;
  for (const auto& r : replies)
    if (r.err) return Miss::RedisError;
  const auto& m = replies[0].value.elements;
  if (m.size() == 2) return corrupt("");  // the mark is not a hash
  if (m.size() != 12) return Miss::RedisError;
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
  if (const Miss leases = LeasesLive(replies[1].value.elements, now); leases != Miss::None) return leases;
  // A window that begins before the mark is read whole from the record:
  // joining its older part to the index's could put a snapshot stored out
  // of time order on the wrong side of the other.
  if (startMs < since) return Miss::BeforeMark;
  if (settings_.RetentionDays > 0 &&
      startMs < (ChunkHour(now - RetentionMs()) + 1) * kChunkMillis)
    return Miss::Retention;
  if (!ToInt(m[9], agrees) || agrees != 1) return corrupt(gen);

  std::vector<Listed> members;
  if (!ListChunks(m, ChunkHour(startMs), members)) return corrupt(gen);
  if (times && !KeepNeeded(m, *times, members)) return corrupt(gen);
  const std::vector<std::string> mget = ChunkKeys(members, base + ":c:" + gen + ":");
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
  static const std::vector<comm::RedisReply> kNone;
  const HistoryMiss read =
      EachListedRow(members, members.empty() ? kNone : chunks[0].value.elements, startMs, endMs, each);
  if (read == Miss::ChunkGone) Repair(db, gen);
  if (read == Miss::Corrupt) return corrupt(gen);
  return read;
}

comm::Result<HistoryIndex::Replies> HistoryIndex::ReadMark(RedisCluster& reader, const std::string& base,
                                                           int64_t startMs, int64_t endMs) {
  const std::string meta = base + ":m";
  std::vector<std::vector<std::string>> first{
      EvalCommand(meta_, {meta, base + ":lock"},
                  {base, std::to_string(ChunkHour(startMs)), std::to_string(ChunkHour(endMs))}),
      {"ZRANGE", writersKey_, "0", "-1", "WITHSCORES"},
      {"GET", epochKey_}};
  const int64_t asked = SteadyMs();
  auto got = reader.Pipeline(first);
  // A connection that broke since its last use (a restarted Redis) fails
  // at once: one more try on a new one.
  if (got.err && SteadyMs() - asked < settings_.TimeoutMs / 2) got = reader.Pipeline(first);
  if (got.err) return got;
  if (got.value[0].err && got.value[0].err.Message().rfind("NOSCRIPT", 0) == 0) {
    if (comm::Error err = LoadScript(reader, meta_)) return {{}, err};
    first[0] = EvalCommand(meta_, {meta, base + ":lock"},
                           {base, std::to_string(ChunkHour(startMs)), std::to_string(ChunkHour(endMs))});
    got = reader.Pipeline(first);
  }
  return got;
}

bool HistoryIndex::ListChunks(const std::vector<comm::RedisReply>& m, int64_t loHour, std::vector<Listed>& members) {
  std::vector<const comm::RedisReply*> listed;
  for (const auto& e : m[7].elements) listed.push_back(&e);
  // Chunks of later hours that hold records of the window's hours.
  for (const auto& e : m[8].elements) listed.push_back(&e);
  const auto& lengths = m[10].elements;
  if (lengths.size() != listed.size()) return false;
  std::set<std::string> seen;
  for (size_t i = 0; i < listed.size(); ++i) {
    // "<b|l>:<hour>:<def>"
    const std::string& s = listed[i]->str;
    if (!seen.insert(s).second) continue;
    const size_t second = s.find(':', 2);
    int64_t hour = 0, length = 0;
    Listed mb;
    if (s.size() < 4 || (s[0] != 'b' && s[0] != 'l') || s[1] != ':' || second == std::string::npos ||
        !WholeNumber(std::string_view(s).substr(2, second - 2), hour) ||
        !FromKeyPart(std::string_view(s).substr(second + 1), mb.def) || !ToInt(lengths[i], length) || length < 0)
      return false;
    if (hour < loHour) continue;
    mb.hour = hour;
    mb.part = s[0];
    mb.length = length;
    mb.name = s;
    members.push_back(std::move(mb));
  }
  return true;
}

HistoryMiss HistoryIndex::LeasesLive(const std::vector<comm::RedisReply>& writers, int64_t now) {
  // Every writer's lease must be live: one that is not may have missed
  // appends that the record holds.
  for (size_t i = 1; i < writers.size(); i += 2) {
    double expiry = 0;
    const std::string& text = writers[i].str;
    if (std::from_chars(text.data(), text.data() + text.size(), expiry).ec != std::errc())
      return HistoryMiss::RedisError;
    if (expiry <= static_cast<double>(now)) return HistoryMiss::LeaseExpired;
  }
  return HistoryMiss::None;
}

bool HistoryIndex::IsDirty(const std::string& db) {
  // What this instance failed to append is not in the index.
  std::lock_guard lock(mu_);
  return dirty_.count(db) > 0;
}

std::vector<std::string> HistoryIndex::ChunkKeys(std::vector<Listed>& members, const std::string& prefix) {
  std::vector<std::string> mget{"MGET"};
  for (Listed& mb : members) {
    mb.key = mget.size();
    mget.push_back(prefix + mb.name);
  }
  return mget;
}

bool HistoryIndex::KeepNeeded(const std::vector<comm::RedisReply>& m, const std::vector<int64_t>& times,
                              std::vector<Listed>& members) {
  std::map<std::string_view, int64_t> earliest;
  const auto& late = m[8].elements;
  const auto& from = m[11].elements;
  if (from.size() != late.size()) return false;
  for (size_t i = 0; i < from.size(); ++i) {
    int64_t hour = 0;
    if (!ToInt(from[i], hour)) return false;
    earliest.emplace(late[i].str, hour);
  }
  std::vector<ChunkSpan> chunks;
  for (const Listed& mb : members) {
    auto it = earliest.find(mb.name);
    chunks.push_back(ChunkSpan{mb.def, mb.hour, it == earliest.end() ? mb.hour : it->second});
  }
  const std::vector<char> needed = Needed(chunks, times);
  std::vector<Listed> kept;
  for (size_t i = 0; i < members.size(); ++i)
    if (needed[i]) kept.push_back(std::move(members[i]));
  members = std::move(kept);
  return true;
}

HistoryMiss HistoryIndex::EachListedRow(std::vector<Listed>& members, const std::vector<comm::RedisReply>& chunks,
                                        int64_t startMs, int64_t endMs, const RowFn& each) {
  std::sort(members.begin(), members.end(), [](const Listed& a, const Listed& b) {
    // A definition's backfilled records were all stored before its live ones.
    return std::tie(a.def, a.part, a.hour) < std::tie(b.def, b.part, b.hour);
  });
  // A chunk listed and gone (evicted, deleted), or shorter than it was
  // written: nothing to vouch for.
  for (const Listed& mb : members) {
    const comm::RedisReply& c = chunks[mb.key - 1];
    if (c.kind != comm::RedisReply::Kind::String) return HistoryMiss::ChunkGone;
    if (c.str.size() < static_cast<size_t>(mb.length)) return HistoryMiss::Corrupt;
  }
  // Read as long as they were when listed: what came since is a later read's.
  for (const Listed& mb : members) {
    const std::string& c = chunks[mb.key - 1].str;
    if (!EachRecord(std::string_view(c).substr(0, static_cast<size_t>(mb.length)), mb.hour,
                    [&](int64_t ms, int64_t count) {
                      if (ms >= startMs && ms <= endMs) each(mb.def, ms, count);
                    }))
      return HistoryMiss::Corrupt;
  }
  return HistoryMiss::None;
}

HistoryIndex::Window HistoryIndex::Read(const std::string& db, int64_t startMs, int64_t endMs) {
  Window out;
  out.Used = ReadRows(db, startMs, endMs, [&out](const std::string& def, int64_t ms, int64_t count) {
    if (out.Defs.empty() || out.Defs.back().DefId != def) out.Defs.push_back(Series{def, {}});
    out.Defs.back().Rows.emplace_back(ms, count);
  }) == HistoryMiss::None;
  if (!out.Used) out.Defs.clear();
  return out;
}

}  // namespace db
