#include "db/history_index.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string_view>

#include "comm/output.h"
#include "comm/time.h"
#include "db/history_chunk.h"
#include "db/history_index_detail.h"
#include "db/snapshot_row.h"
#include "db/store.h"

namespace db {
namespace {

using namespace history_detail;

// Keys, under the prefix P, with L the library database's name made safe:
//   P{L}:m                 hash: gen, cut, since, epoch, bf
//   P{L}:k:<gen>           sorted set of the generation's chunks (score: hour)
//   P{L}:c:<gen>:<member>  a chunk; member "b:<hour>:<def>" (backfilled) or
//                          "l:<hour>:<def>" (appended live); a definition's
//                          b chunks are read before its l chunks
//   P{L}:p:<gen>:<b|l>     hash: each definition's latest chunk hour
//   P{L}:late:<gen>        sorted set of chunks holding earlier hours'
//                          records (score: the earliest such hour)
//   P{L}:ids:<gen>         set of the ids appended live while a backfill runs
//   P{L}:lock              the backfill lock
//   P{%}:writers           sorted set of instances, score: lease expiry (ms)
//   P{%}:epoch             raised whenever a writer is forgotten

// Appends live records. A generation keeps only records at or after its
// cut: the ones before it are the backfill's.
constexpr const char* kPlace = R"lua(
-- Appends blob (records of `hour`) to the definition's chunks in part
-- `part`: to its own hour's chunk, or, when a later hour of the definition
-- was stored already, as a segment of the latest chunk.
local function place(base, gen, part, ttl, hour, def, blob)
  local pos = tonumber(redis.call('HGET', base .. ':p:' .. gen .. ':' .. part, def))
  local at = hour
  if pos and pos > hour then
    at = pos
    local v = 2147483648 + (pos - hour)
    blob = string.char(v % 256, math.floor(v / 256) % 256, math.floor(v / 65536) % 256, math.floor(v / 16777216)) ..
           blob .. string.char(0, 0, 0, 128)
  elseif not pos or hour > pos then
    redis.call('HSET', base .. ':p:' .. gen .. ':' .. part, def, hour)
    if pos then
      -- The definition's previous chunk is done: stored again, it takes
      -- its own size instead of what appending left room for.
      local done = base .. ':c:' .. gen .. ':' .. part .. ':' .. pos .. ':' .. def
      local v = redis.call('GET', done)
      if v then redis.call('SET', done, v, 'KEEPTTL') end
    end
  end
  local member = part .. ':' .. at .. ':' .. def
  local key = base .. ':c:' .. gen .. ':' .. member
  redis.call('APPEND', key, blob)
  if ttl > 0 then redis.call('PEXPIREAT', key, (at + 1) * 3600000 + ttl) end
  redis.call('ZADD', base .. ':k:' .. gen, at, member)
  if at ~= hour then redis.call('ZADD', base .. ':late:' .. gen, 'LT', hour, member) end
  if at ~= hour and not redis.call('ZSCORE', base .. ':late:' .. gen, member) then
    redis.call('ZADD', base .. ':late:' .. gen, hour, member)
  end
  return #blob
end
)lua";

// Appends live records. A generation being backfilled takes every record
// appended to it, with its ids: the backfill adds what the record holds that
// no live append took. A generation taken away keeps nothing.
constexpr const char* kAppendBody = R"lua(
local m = redis.call('HMGET', KEYS[1], 'gen', 'cut', 'bf', 'gid')
if not m[1] then return {0, 0} end
local gen = m[1]
local base = ARGV[1]
local ttl = tonumber(ARGV[2])
local n = (#ARGV - 4) / 5
if m[2] then
  if tonumber(m[2]) >= 9e18 then return {0, n} end
  -- A cut by time (an older build's backfill): this append cannot say
  -- which records that backfill reads; the caller takes the mark away.
  return {0, n, 2}
end
if m[3] then
  -- A backfill reads the record meanwhile: it leaves out what came here.
  local ids, k = {}, #ARGV[3] / 24
  for j = 0, k - 1 do
    ids[#ids + 1] = string.sub(ARGV[3], j * 24 + 1, j * 24 + 24)
    if #ids == 1000 or j == k - 1 then
      redis.call('SADD', base .. ':ids:' .. gen, unpack(ids))
      ids = {}
    end
  end
end
local wrote = 0
for i = 5, #ARGV, 5 do
  local hour = tonumber(ARGV[i])
  local blob = ARGV[i + 2]
  if #blob > 0 then wrote = wrote + place(base, gen, 'l', ttl, hour, ARGV[i + 1], blob) end
end
if ttl > 0 then
  local t = redis.call('TIME')
  redis.call('ZREMRANGEBYSCORE', base .. ':k:' .. gen, '-inf', '(' .. math.floor((t[1] * 1000 - ttl) / 3600000) - 1)
end
-- The caller's own count of its appends to this generation: it finds an
-- append of its own lost (a failover, a restart) when the count falls short.
return {wrote, 0, 1, redis.call('HINCRBY', KEYS[1], 'w:' .. ARGV[4], 1), gen, m[4] or ''}
)lua";

// Starts a new generation: "fill" for a backfill (live appends take every
// record from now on), "off" to take the mark away (nothing kept until the
// next backfill). The old generation's chunks go.
constexpr const char* kReset = R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local old = redis.call('HGET', KEYS[1], 'gen')
if ARGV[2] ~= 'fill' and not old then return {0, now} end
-- Given a generation, only that one is taken away.
if ARGV[4] and ARGV[4] ~= '' and old ~= ARGV[4] then return {0, now} end
local gen = redis.call('HINCRBY', KEYS[1], 'gen', 1)
redis.call('HDEL', KEYS[1], 'since', 'bf', 'epoch')
for _, field in ipairs(redis.call('HKEYS', KEYS[1])) do
  if string.sub(field, 1, 2) == 'w:' then redis.call('HDEL', KEYS[1], field) end
end
-- Names this generation apart from any other of the library, even one of
-- the same number after a flush.
redis.call('HSET', KEYS[1], 'gid', t[1] .. '.' .. t[2])
if ARGV[2] == 'fill' then
  redis.call('HDEL', KEYS[1], 'cut')
  redis.call('HSET', KEYS[1], 'bf', '1', 'epoch', ARGV[3])
else
  redis.call('HSET', KEYS[1], 'cut', '9000000000000000000')
end
if old then
  local kset = ARGV[1] .. ':k:' .. old
  for _, member in ipairs(redis.call('ZRANGE', kset, 0, -1)) do
    redis.call('UNLINK', ARGV[1] .. ':c:' .. old .. ':' .. member)
  end
  redis.call('UNLINK', kset, ARGV[1] .. ':late:' .. old, ARGV[1] .. ':p:' .. old .. ':l', ARGV[1] .. ':p:' .. old .. ':b',
             ARGV[1] .. ':ids:' .. old)
end
return {gen, now}
)lua";

// What a reader needs before it reads chunks: the server's time, the mark
// and the chunks of the window's hours.
constexpr const char* kMeta = R"lua(
local t = redis.call('TIME')
local m = redis.call('HMGET', KEYS[1], 'gen', 'since', 'epoch', 'bf')
local members, late = {}, {}
if m[1] and m[2] then
  members = redis.call('ZRANGEBYSCORE', ARGV[1] .. ':k:' .. m[1], ARGV[2], ARGV[3])
  late = redis.call('ZRANGEBYSCORE', ARGV[1] .. ':late:' .. m[1], '-inf', ARGV[3])
end
return {t[1], t[2], m[1], m[2], m[3], m[4], redis.call('EXISTS', KEYS[2]), members, late}
)lua";

// Appends backfilled records while the generation and the lock are still
// the caller's.
constexpr const char* kFillBody = R"lua(
if redis.call('HGET', KEYS[1], 'gen') ~= ARGV[3] then return -1 end
if redis.call('GET', KEYS[2]) ~= ARGV[4] then return -2 end
redis.call('PEXPIRE', KEYS[2], ARGV[5])
local ttl = tonumber(ARGV[2])
local wrote = 0
for i = 6, #ARGV, 3 do
  wrote = wrote + place(ARGV[1], ARGV[3], 'b', ttl, tonumber(ARGV[i]), ARGV[i + 1], ARGV[i + 2])
end
return wrote
)lua";

constexpr const char* kFinish = R"lua(
if redis.call('HGET', KEYS[1], 'gen') ~= ARGV[1] then return 0 end
if redis.call('GET', KEYS[2]) ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], 'since', ARGV[3])
redis.call('HDEL', KEYS[1], 'bf')
redis.call('DEL', KEYS[2])
redis.call('UNLINK', ARGV[4] .. ':ids:' .. ARGV[1])
return 1
)lua";

// Extends (ARGV[2] milliseconds) or, with 0, releases the caller's lock.
constexpr const char* kTouchLock = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[2] == '0' then redis.call('DEL', KEYS[1]) else redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 1
)lua";

constexpr const char* kRenew = R"lua(
local t = redis.call('TIME')
redis.call('ZADD', KEYS[1], t[1] * 1000 + math.floor(t[2] / 1000) + tonumber(ARGV[2]), ARGV[1])
return 1
)lua";

constexpr const char* kForget = R"lua(
local t = redis.call('TIME')
local n = redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', t[1] * 1000 - tonumber(ARGV[1]))
if n > 0 then redis.call('INCR', KEYS[2]) end
return n
)lua";

std::string NewInstanceId() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail;
  for (int i = 0; i < 8; ++i) tail.push_back(kHex[rng() & 15]);
  return std::string(host) + "-" + std::to_string(getpid()) + "-" + tail;
}

comm::RedisClient::Options WithTimeout(comm::RedisClient::Options o, int64_t ms) {
  o.Timeout = std::chrono::milliseconds(std::max<int64_t>(ms, 1));
  return o;
}

std::string FromKeyPart(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

HistoryIndex::HistoryIndex(HistorySettings settings, comm::RedisClient::Options redis)
    : settings_(std::move(settings)),
      instance_(NewInstanceId()),
      writersKey_(settings_.KeyPrefix + "{%}:writers"),
      epochKey_(settings_.KeyPrefix + "{%}:epoch"),
      writer_(WithTimeout(redis, settings_.TimeoutMs)),

      filler_(WithTimeout(redis, std::max<int64_t>(settings_.TimeoutMs, 5000))),
      append_{nullptr, std::string(kPlace) + kAppendBody, {}},
      reset_{kReset, {}, {}},
      meta_{kMeta, {}, {}},
      fill_{nullptr, std::string(kPlace) + kFillBody, {}},
      finish_{kFinish, {}, {}},
      renew_{kRenew, {}, {}},
      forget_{kForget, {}, {}},
      touchLock_{kTouchLock, {}, {}} {
  for (auto& r : readers_) r = std::make_unique<comm::RedisClient>(WithTimeout(redis, settings_.TimeoutMs));
}

HistoryIndex::~HistoryIndex() { Stop(); }

void HistoryIndex::Start(const Store* store, bool backfillAtStart) {
  store_ = store;
  // Every connection opened now, not at some later request.
  for (auto& r : readers_) (void)r->Ping();
  (void)filler_.Ping();
  KeepLeaseOnce();
  keeper_ = std::thread([this] { KeeperLoop(); });
  filler_thread_ = std::thread([this] { BackfillLoop(); });
  if (settings_.BackfillAtStart && backfillAtStart) BackfillEveryLibrary();
}

void HistoryIndex::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (filler_thread_.joinable()) filler_thread_.join();
  if (store_) (void)writer_.Command({"ZREM", writersKey_, instance_});
}

std::string HistoryIndex::Base(const std::string& db) const { return settings_.KeyPrefix + "{" + KeyPart(db) + "}"; }

comm::Error HistoryIndex::LoadScript(comm::RedisClient& client, Script& script) {
  auto [r, err] = client.Command({"SCRIPT", "LOAD", script.text ? std::string(script.text) : script.composed});
  if (err) return err;
  std::lock_guard lock(scriptMu_);
  script.sha = r.str;
  return {};
}

std::vector<std::string> HistoryIndex::EvalCommand(Script& script, std::vector<std::string> keys,
                                                   std::vector<std::string> args) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  {
    std::lock_guard lock(scriptMu_);
    cmd.push_back(script.sha.empty() ? std::string(40, '0') : script.sha);
  }
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

comm::Result<comm::RedisReply> HistoryIndex::Eval(comm::RedisClient& client, Script& script,
                                                  std::vector<std::string> keys, std::vector<std::string> args) {
  std::vector<std::string> cmd = EvalCommand(script, std::move(keys), std::move(args));
  auto result = client.Command(cmd);
  if (!result.err || result.err.Message().rfind("NOSCRIPT", 0) != 0) return result;
  if (comm::Error err = LoadScript(client, script)) return {{}, err};
  {
    std::lock_guard lock(scriptMu_);
    cmd[1] = script.sha;
  }
  return client.Command(cmd);
}

void HistoryIndex::MarkDirty(const std::string& db) {
  appendsFailed_.fetch_add(1);
  std::lock_guard lock(mu_);
  dirty_.insert(db);
}

void HistoryIndex::TakeAway(const std::string& db) {
  std::lock_guard lock(mu_);
  dirty_.insert(db);
}

void HistoryIndex::Stored(const std::string& db, const std::vector<model::AssetCount>& snapshots,
                          const std::vector<std::string>& ids, size_t stored, bool failed) {
  if (stored == 0 && !failed) return;
  if (failed || writerDown_.load()) {
    MarkDirty(db);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (dirty_.count(db)) return;  // taken away already; the keeper resets it
  }
  Groups groups;
  int64_t oldest = kMaxMillis;
  std::string idText;
  for (size_t i = 0; i < stored && i < snapshots.size(); ++i) {
    if (i < ids.size() && ids[i].size() == 24) idText += ids[i];
    const int64_t ms = snapshots[i].CreateTime.TruncateToMillis().UnixMillis();
    if (ms < kMinMillis || ms > kMaxMillis) {
      MarkDirty(db);
      return;
    }
    oldest = std::min(oldest, ms);
    groups.Add(snapshots[i].DefId, ms, snapshots[i].Count);
  }
  const std::string base = Base(db);
  std::vector<std::string> args{base, std::to_string(settings_.RetentionDays * 86400000), std::move(idText),
                                instance_};
  for (Group& g : groups.All()) {
    args.push_back(std::to_string(g.hour));
    args.push_back(std::move(g.def));
    args.push_back(std::move(g.blob));
    args.push_back(std::to_string(g.lo));
    args.push_back(std::to_string(g.hi));
  }
  auto [r, err] = Eval(writer_, append_, {base + ":m"}, std::move(args));
  if (err || r.elements.size() < 2) {
    writerDown_ = true;
    MarkDirty(db);
    return;
  }
  bytes_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(r.elements[0].integer, 0)));
  if (r.elements.size() == 3 && r.elements[2].integer == 2) return MarkDirty(db);
  if (r.elements.size() == 6) {
    int64_t n = 0, gen = 0;
    if (!ToInt(r.elements[3], n) || !ToInt(r.elements[4], gen)) return MarkDirty(db);
    const std::string& gid = r.elements[5].str;
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      Appended& a = appended_[db];
      const bool same = a.gid == gid && a.gen == gen;
      lost = same && n <= a.count;
      a.count = same ? std::max(a.count, n) : n;
      a.gen = gen;
      a.gid = gid;
    }
    if (lost) return MarkDirty(db);
  }
  // A backfill trusts its ids of live appends once this grace has passed
  // since its generation began: an append that took longer from the
  // snapshot's making (this instance's own clock) to here may be missed.
  const int64_t late = comm::Time::Now().TruncateToMillis().UnixMillis() - oldest;
  if (r.elements.size() >= 3 && late > Grace()) MarkDirty(db);
}

bool HistoryIndex::Reset(const std::string& db) {
  const std::string base = Base(db);
  auto [r, err] = Eval(writer_, reset_, {base + ":m"}, {base, "off", ""});
  return !err;
}

void HistoryIndex::KeepLeaseOnce() {
  auto [info, err] = writer_.Command({"INFO", "server"});
  if (err) {
    writerDown_ = true;
    return;
  }
  std::string runId;
  if (size_t at = info.str.find("run_id:"); at != std::string::npos) {
    size_t end = info.str.find_first_of("\r\n", at);
    runId = info.str.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  }
  std::map<std::string, Appended> appended;
  {
    std::lock_guard lock(mu_);
    if (!runId_.empty() && runId != runId_) appended = appended_;
  }
  // Another Redis, or the same one restarted: what went to the old one may
  // be lost. A library keeps its mark where this instance's count of its
  // appends reached the new one whole.
  std::vector<std::string> lost = LostAppends(appended);
  std::vector<std::string> dirty;
  {
    std::lock_guard lock(mu_);
    if (lost.size() == 1 && lost[0].empty()) return;  // not asked: Redis did not answer
    dirty_.insert(lost.begin(), lost.end());
    runId_ = runId;
    dirty.assign(dirty_.begin(), dirty_.end());
    writerDown_ = false;
  }
  // Each library stays out of this instance's reads until its mark is gone;
  // a backfill that begins after that reads whatever failed here meanwhile.
  bool repaired = true;
  for (const auto& db : dirty) {
    if (Reset(db)) {
      {
        std::lock_guard lock(mu_);
        dirty_.erase(db);
      }
      Backfill(db);
    } else {
      repaired = false;
      writerDown_ = true;
    }
  }
  if (!repaired) return;
  {
    std::lock_guard lock(mu_);
    if (!dirty_.empty()) return;
  }
  (void)Eval(writer_, renew_, {writersKey_}, {instance_, std::to_string(settings_.LeaseMs)});
  (void)Eval(writer_, forget_, {writersKey_, epochKey_}, {std::to_string(settings_.ForgetSeconds * 1000)});
}

std::vector<std::string> HistoryIndex::LostAppends(const std::map<std::string, Appended>& appended) {
  std::vector<std::string> lost;
  std::vector<const std::pair<const std::string, Appended>*> asked;
  std::vector<std::vector<std::string>> cmds;
  auto ask = [&]() -> bool {
    if (cmds.empty()) return true;
    auto got = writer_.Pipeline(cmds);
    if (got.err || got.value.size() != cmds.size()) return false;
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto& m = got.value[i].value.elements;
      const Appended& had = asked[i]->second;
      int64_t gen = 0, n = 0;
      const bool hasGen = !got.value[i].err && m.size() == 3 && ToInt(m[0], gen);
      if (!hasGen || !ToInt(m[1], n)) n = 0;
      const bool same = hasGen && m[2].str == had.gid && gen == had.gen;
      // A newer generation holds nothing of this instance's.
      const bool whole = same ? n >= had.count : hasGen && gen > had.gen;
      if (!whole) lost.push_back(asked[i]->first);
    }
    asked.clear();
    cmds.clear();
    return true;
  };
  for (const auto& entry : appended) {
    asked.push_back(&entry);
    cmds.push_back({"HMGET", Base(entry.first) + ":m", "gen", "w:" + instance_, "gid"});
    if (cmds.size() == 1000 && !ask()) return {""};
  }
  if (!ask()) return {""};
  return lost;
}

void HistoryIndex::KeeperLoop() {
  const auto period = std::chrono::milliseconds(std::max<int64_t>(settings_.LeaseMs / 3, 100));
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, period, [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    KeepLeaseOnce();
    lock.lock();
  }
}

bool HistoryIndex::ReadRows(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each) {
  if (SteadyMs() < readerDownUntil_.load() || writerDown_.load()) return false;
  {
    // What this instance failed to append is not in the index.
    std::lock_guard lock(mu_);
    if (dirty_.count(db)) return false;
  }
  startMs = std::clamp(startMs, kMinMillis, kMaxMillis);
  endMs = std::clamp(endMs, kMinMillis, kMaxMillis);
  if (endMs < startMs) return true;  // no snapshot lies in such a window
  const std::string base = Base(db);
  const std::string meta = base + ":m";
  auto fail = [&] {
    readerDownUntil_ = SteadyMs() + 1000;
    return false;
  };
  std::vector<std::vector<std::string>> first{
      EvalCommand(meta_, {meta, base + ":lock"},
                  {base, std::to_string(ChunkHour(startMs)), std::to_string(ChunkHour(endMs))}),
      {"ZRANGE", writersKey_, "0", "-1", "WITHSCORES"},
      {"GET", epochKey_}};
  comm::RedisClient& reader = *readers_[nextReader_.fetch_add(1) % readers_.size()];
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
  for (const auto& r : replies)
    if (r.err) return false;
  const auto& m = replies[0].value.elements;
  if (m.size() != 9) return false;
  int64_t secs = 0, micros = 0, since = 0, lockHeld = 0;
  if (!ToInt(m[0], secs) || !ToInt(m[1], micros)) return false;
  const int64_t now = secs * 1000 + micros / 1000;
  const bool hasGen = m[2].kind == comm::RedisReply::Kind::String;
  const bool hasSince = ToInt(m[3], since);
  const std::string epoch = replies[2].value.kind == comm::RedisReply::Kind::String ? replies[2].value.str : "0";
  const bool sameEpoch = m[4].kind == comm::RedisReply::Kind::String && m[4].str == epoch;
  const bool filling = m[5].kind == comm::RedisReply::Kind::String;
  (void)ToInt(m[6], lockHeld);
  if (!hasGen || !hasSince || !sameEpoch) {
    if (!(filling && lockHeld)) Backfill(db);
    return false;
  }
  // Every writer's lease must be live: one that is not may have missed
  // appends that the record holds.
  const auto& writers = replies[1].value.elements;
  for (size_t i = 1; i < writers.size(); i += 2) {
    int64_t expiry = 0;
    try {
      expiry = static_cast<int64_t>(std::stod(writers[i].str));
    } catch (const std::exception&) {
      return false;
    }
    if (expiry <= now) return false;
  }
  int64_t from = since;
  if (settings_.RetentionDays > 0)
    from = std::max(from, (ChunkHour(now - settings_.RetentionDays * 86400000) + 1) * kChunkMillis);
  // A window that begins before the mark is read whole from the record:
  // joining its older part to the index's could put a snapshot stored out
  // of time order on the wrong side of the other.
  if (startMs < from) return false;
  const int64_t lo = startMs;

  struct Member {
    std::string def;
    int64_t hour;
    char part;
    size_t key;
  };
  std::vector<Member> members;
  std::vector<std::string> mget{"MGET"};
  const int64_t loHour = ChunkHour(lo);
  std::vector<const comm::RedisReply*> listed;
  for (const auto& e : m[7].elements) listed.push_back(&e);
  // Chunks of later hours that hold records of the window's hours.
  for (const auto& e : m[8].elements) listed.push_back(&e);
  std::set<std::string> seen;
  for (const comm::RedisReply* e : listed) {
    // "<b|l>:<hour>:<def>"
    const std::string& s = e->str;
    if (!seen.insert(s).second) continue;
    size_t second = s.find(':', 2);
    if (s.size() < 4 || s[1] != ':' || second == std::string::npos) return false;
    int64_t hour = 0;
    try {
      hour = std::stoll(s.substr(2, second - 2));
    } catch (const std::exception&) {
      return false;
    }
    if (hour < loHour) continue;
    members.push_back({FromKeyPart(std::string_view(s).substr(second + 1)), hour, s[0], mget.size()});
    mget.push_back(base + ":c:" + m[2].str + ":" + s);
  }
  std::vector<std::vector<std::string>> second;
  if (mget.size() > 1) second.push_back(mget);
  second.push_back({"HMGET", meta, "gen", "since"});
  auto [chunks, chunkErr] = reader.Pipeline(second);
  if (chunkErr) return fail();
  const auto& check = chunks.back();
  if (check.err || check.value.elements.size() != 2 || check.value.elements[0].str != m[2].str ||
      check.value.elements[1].kind != comm::RedisReply::Kind::String)
    return false;
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    // A definition's backfilled records were all stored before its live ones.
    return std::tie(a.def, a.part, a.hour) < std::tie(b.def, b.part, b.hour);
  });
  // A chunk listed and gone (evicted, expired early): nothing to vouch for.
  for (const Member& mb : members)
    if (chunks[0].value.elements.at(mb.key - 1).kind != comm::RedisReply::Kind::String) return false;
  for (const Member& mb : members) {
    if (!EachRecord(chunks[0].value.elements[mb.key - 1].str, mb.hour, [&](int64_t ms, int64_t count) {
          if (ms >= lo && ms <= endMs) each(mb.def, ms, count);
        }))
      return false;
  }
  return true;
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

HistoryIndexStats HistoryIndex::Stats() const {
  return {appendsFailed_.load(), backfilled_.load(), bytes_.load(), running_.load()};
}

}  // namespace db
