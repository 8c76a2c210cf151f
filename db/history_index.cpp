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
#include "db/snapshot_row.h"
#include "db/store.h"

namespace db {
namespace {

// Keys, under the prefix P, with L the library database's name made safe:
//   P{L}:m                 hash: gen, cut, since, epoch, bf
//   P{L}:k:<gen>           sorted set of the generation's chunks (score: hour)
//   P{L}:c:<gen>:<member>  a chunk; member "b:<hour>:<def>" (backfilled) or
//                          "l:<hour>:<def>" (appended live), read in that order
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

// Appends live records. A generation keeps only records at or after its
// cut: the ones before it are the backfill's.
constexpr const char* kAppendBody = R"lua(
local m = redis.call('HMGET', KEYS[1], 'gen', 'cut', 'bf')
if not m[1] then return {0, 0} end
local gen = m[1]
local cut = tonumber(m[2]) or 0
local base = ARGV[1]
local ttl = tonumber(ARGV[2])
if m[3] then
  -- A backfill reads the record meanwhile: it leaves out what came here.
  local ids, n = {}, #ARGV[3] / 24
  for k = 0, n - 1 do
    ids[#ids + 1] = string.sub(ARGV[3], k * 24 + 1, k * 24 + 24)
    if #ids == 1000 or k == n - 1 then
      redis.call('SADD', base .. ':ids:' .. gen, unpack(ids))
      ids = {}
    end
  end
end
local wrote, dropped = 0, 0
for i = 4, #ARGV, 5 do
  local hour = tonumber(ARGV[i])
  local blob = ARGV[i + 2]
  if tonumber(ARGV[i + 4]) < cut then
    dropped = dropped + 1
    blob = ''
  elseif tonumber(ARGV[i + 3]) < cut then
    local kept = {}
    local p = 1
    local at = hour * 3600000
    while p <= #blob do
      local b1, b2, b3, b4 = string.byte(blob, p, p + 3)
      local q = p + 4
      while string.byte(blob, q) >= 128 do q = q + 1 end
      if at + b1 + b2 * 256 + b3 * 65536 + b4 * 16777216 >= cut then
        kept[#kept + 1] = string.sub(blob, p, q)
      else
        dropped = dropped + 1
      end
      p = q + 1
    end
    blob = table.concat(kept)
  end
  if #blob > 0 then wrote = wrote + place(base, gen, 'l', ttl, hour, ARGV[i + 1], blob) end
end
if ttl > 0 then
  local t = redis.call('TIME')
  redis.call('ZREMRANGEBYSCORE', base .. ':k:' .. gen, '-inf', '(' .. math.floor((t[1] * 1000 - ttl) / 3600000) - 1)
end
return {wrote, dropped, 1}
)lua";

// Starts a new generation: "fill" for a backfill (cut now), "off" to take
// the mark away (nothing kept until the next backfill). The old
// generation's chunks go.
constexpr const char* kReset = R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local old = redis.call('HGET', KEYS[1], 'gen')
if ARGV[2] ~= 'fill' and not old then return {0, now} end
-- Given a generation, only that one is taken away.
if ARGV[4] and ARGV[4] ~= '' and old ~= ARGV[4] then return {0, now} end
local gen = redis.call('HINCRBY', KEYS[1], 'gen', 1)
redis.call('HDEL', KEYS[1], 'since', 'bf', 'epoch')
if ARGV[2] == 'fill' then
  redis.call('HSET', KEYS[1], 'cut', now, 'bf', '1', 'epoch', ARGV[3])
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

// createTimes the index holds: well inside what a double (the scripts'
// numbers) keeps exactly.
constexpr int64_t kMaxMillis = int64_t{1} << 52;
constexpr int64_t kMinMillis = -kMaxMillis;
constexpr size_t kFillBatch = 16384;
constexpr int64_t kLockMs = 60000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

bool ToInt(const comm::RedisReply& r, int64_t& out) {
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
  written_.insert(db);
}

void HistoryIndex::TakeAway(const std::string& db) {
  std::lock_guard lock(mu_);
  dirty_.insert(db);
  written_.insert(db);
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
    written_.insert(db);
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
  std::vector<std::string> args{base, std::to_string(settings_.RetentionDays * 86400000), std::move(idText)};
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
  // A backfill reads the record after waiting out this grace: a snapshot
  // that took longer from being made to here may fall between the two.
  const int64_t late = comm::Time::Now().TruncateToMillis().UnixMillis() - oldest;
  if (r.elements.size() == 3 && late > Grace()) MarkDirty(db);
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
  std::vector<std::string> dirty;
  {
    std::lock_guard lock(mu_);
    // Another Redis, or the same one restarted: whatever went to the old
    // one may be lost.
    if (!runId_.empty() && runId != runId_) dirty_.insert(written_.begin(), written_.end());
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
    return std::tie(a.def, a.hour, a.part) < std::tie(b.def, b.hour, b.part);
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

void HistoryIndex::Backfill(const std::string& db) { Backfill(std::vector<std::string>{db}); }

void HistoryIndex::Backfill(const std::vector<std::string>& dbs) {
  // Queued together, under one lock, so that the worker takes them as one
  // round.
  {
    std::lock_guard lock(mu_);
    for (const auto& db : dbs) {
      if (stopping_ || queue_.size() >= 100000) break;
      if (!queued_.insert(db).second) continue;
      queue_.push_back(db);
    }
  }
  wake_.notify_all();
}

void HistoryIndex::BackfillEveryLibrary() {
  if (!store_) return;
  auto [names, err] = store_->LibraryNames();
  if (!err) Backfill(names);
}

bool HistoryIndex::BackfillPending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || !filling_.empty() || !later_.empty();
}

// A library's backfill. The libraries queued together make a round: each
// takes its lock and its cut, then the round waits out the appends' grace
// once, reads each library in turn, waits once more if a read saw
// snapshots made after a cut, and sets each mark.
struct HistoryIndex::Fill {
  enum class State { Running, Done, Locked, Retry, Failed };
  struct Candidate {
    std::string id, def;
    int64_t ms, count;
  };
  std::string db, base, meta, lockKey, genText;
  State state = State::Running;
  bool recheck = false;  // found locked before: done if its mark is there now
  bool counted = false;  // in running_
  bool lost = false;     // the lock went
  int64_t cut = 0, from = 0;
  int64_t laterMs = 0;        // Locked: when to try again
  int64_t backoffMs = 10000;  // Failed: how long it is not tried again
  uint64_t written = 0;
  Groups groups;
  std::vector<Candidate> candidates;
  std::chrono::steady_clock::time_point began;
};

void HistoryIndex::BackfillLoop() {
  constexpr size_t kRoundMax = 64;
  std::map<std::string, int64_t> refused;  // library -> steady ms until which it is not retried
  std::map<std::string, int> superseded;   // library -> attempts that a newer generation ended
  std::set<std::string> recheck;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const int64_t now = SteadyMs();
    int64_t next = INT64_MAX;
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->second <= now) {
        queue_.push_back(it->first);
        recheck.insert(it->first);
        it = later_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    if (queue_.empty()) {
      if (next == INT64_MAX)
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      else
        wake_.wait_for(lock, std::chrono::milliseconds(next - now));
      continue;
    }
    std::vector<Fill> round;
    while (!queue_.empty() && round.size() < kRoundMax) {
      std::string db = std::move(queue_.front());
      queue_.pop_front();
      auto found = refused.find(db);
      if (found != refused.end() && now < found->second) {
        queued_.erase(db);
        continue;
      }
      Fill& f = round.emplace_back();
      f.db = db;
      f.recheck = recheck.erase(db) > 0;
      filling_.push_back(std::move(db));
    }
    lock.unlock();
    RunRound(round);
    lock.lock();
    filling_.clear();
    for (Fill& f : round) {
      if (f.state == Fill::State::Locked) {
        later_[f.db] = SteadyMs() + f.laterMs;  // stays queued
        continue;
      }
      if (f.state == Fill::State::Retry && ++superseded[f.db] < 3) {
        queue_.push_front(f.db);
        continue;
      }
      superseded.erase(f.db);
      if (f.state != Fill::State::Done) refused[f.db] = SteadyMs() + f.backoffMs;
      queued_.erase(f.db);
    }
  }
}

void HistoryIndex::RunRound(std::vector<Fill>& round) {
  auto any = [&](const std::function<bool(const Fill&)>& pred) {
    return std::any_of(round.begin(), round.end(),
                       [&](const Fill& f) { return f.state == Fill::State::Running && pred(f); });
  };
  auto settle = [&] {
    for (Fill& f : round)
      if (f.state == Fill::State::Running && f.lost) StopFill(f, comm::Error("lock lost"));
  };
  auto stopAll = [&] {
    for (Fill& f : round)
      if (f.state == Fill::State::Running) StopFill(f, comm::Error("stopping"));
  };
  for (Fill& f : round) BeginFill(f);
  if (!any([](const Fill&) { return true; })) return;
  // Snapshots made before a cut reach the record within the appends' grace
  // (else their writer takes the mark away); wait that long, and a lease
  // more for clocks that differ, before reading the record.
  if (!Sleep(Grace() + settings_.LeaseMs, round)) return stopAll();
  settle();
  for (Fill& f : round) {
    if (f.state != Fill::State::Running) continue;
    ReadFill(f, round);
    settle();
  }
  // Live appends of snapshots a read saw land within the grace.
  if (any([](const Fill& f) { return !f.candidates.empty(); }) && !Sleep(Grace() + settings_.LeaseMs, round))
    return stopAll();
  settle();
  for (Fill& f : round)
    if (f.state == Fill::State::Running) FinishFill(f);
}

void HistoryIndex::BeginFill(Fill& f) {
  f.base = Base(f.db);
  f.meta = f.base + ":m";
  f.lockKey = f.base + ":lock";
  f.state = Fill::State::Failed;
  if (!store_ || CheckLibraryName(f.db)) return;
  if (f.recheck) {
    // The instance that held the lock may have finished meanwhile.
    auto replies = filler_.Pipeline({{"GET", epochKey_}, {"HMGET", f.meta, "since", "epoch"}});
    if (!replies.err && replies.value.size() == 2 && !replies.value[0].err && !replies.value[1].err) {
      const comm::RedisReply& e = replies.value[0].value;
      const auto& m = replies.value[1].value.elements;
      const std::string epoch = e.kind == comm::RedisReply::Kind::String ? e.str : "0";
      if (m.size() == 2 && m[0].kind == comm::RedisReply::Kind::String &&
          m[1].kind == comm::RedisReply::Kind::String && m[1].str == epoch) {
        f.state = Fill::State::Done;
        return;
      }
    }
  }
  auto [got, lockErr] = filler_.Command({"SET", f.lockKey, instance_, "NX", "PX", std::to_string(kLockMs)});
  if (lockErr) return;
  if (got.kind == comm::RedisReply::Kind::Nil) {
    // Another instance has it: tried again when it would have expired, or
    // sooner, until it is done here or there.
    auto [ttl, ttlErr] = filler_.Command({"PTTL", f.lockKey});
    f.laterMs = std::clamp<int64_t>(!ttlErr && ttl.kind == comm::RedisReply::Kind::Integer ? ttl.integer + 10 : 0,
                                    100, std::max<int64_t>(1000, settings_.LeaseMs));
    f.state = Fill::State::Locked;
    return;
  }
  auto release = [&] { (void)Eval(filler_, touchLock_, {f.lockKey}, {instance_, "0"}); };
  auto [epochReply, epochErr] = filler_.Command({"GET", epochKey_});
  if (epochErr) return release();
  const std::string epoch = epochReply.kind == comm::RedisReply::Kind::String ? epochReply.str : "0";
  auto [begun, beginErr] = Eval(filler_, reset_, {f.meta}, {f.base, "fill", epoch});
  int64_t gen = 0;
  if (beginErr || begun.elements.size() != 2 || !ToInt(begun.elements[0], gen) || !ToInt(begun.elements[1], f.cut))
    return release();
  f.genText = std::to_string(gen);
  f.state = Fill::State::Running;
  f.counted = true;
  running_.fetch_add(1);
  f.began = std::chrono::steady_clock::now();
  f.from = settings_.RetentionDays > 0
               ? (ChunkHour(f.cut - settings_.RetentionDays * 86400000) + 1) * kChunkMillis
               : kMinMillis;
  Print("history index backfill of " + comm::QuoteString(f.db) + " started");
}

void HistoryIndex::StopFill(Fill& f, const comm::Error& err) {
  Print("history index backfill of " + comm::QuoteString(f.db) + " stopped: " + err.Message());
  if (f.state != Fill::State::Retry) {
    // A backfill that does not finish leaves an empty generation behind, so
    // that nothing keeps collecting ids for it.
    (void)Eval(filler_, reset_, {f.meta}, {f.base, "off", "", f.genText});
    f.state = Fill::State::Failed;
  }
  // else a newer generation is someone's: begin again
  (void)Eval(filler_, touchLock_, {f.lockKey}, {instance_, "0"});
  f.candidates = {};
  f.groups.Clear();
  if (f.counted) running_.fetch_sub(1);
  f.counted = false;
}

void HistoryIndex::TouchLocks(std::vector<Fill>& round) {
  for (Fill& f : round) {
    if (f.state != Fill::State::Running || f.lost) continue;
    auto [touched, err] = Eval(filler_, touchLock_, {f.lockKey}, {instance_, std::to_string(kLockMs)});
    if (err || touched.integer != 1) f.lost = true;
  }
}

bool HistoryIndex::Sleep(int64_t ms, std::vector<Fill>& round) {
  const int64_t until = SteadyMs() + ms;
  std::unique_lock lock(mu_);
  while (!stopping_ && SteadyMs() < until) {
    wake_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(1000, until - SteadyMs() + 1)));
    if (stopping_) break;
    lock.unlock();
    TouchLocks(round);
    lock.lock();
  }
  return !stopping_;
}

void HistoryIndex::Print(const std::string& line) const {
  if (settings_.PrintProgress) comm::Println(line);
}

comm::Error HistoryIndex::FlushFill(Fill& f) {
  if (f.groups.Records() == 0) return {};
  std::vector<std::string> args{f.base, std::to_string(settings_.RetentionDays * 86400000), f.genText, instance_,
                                std::to_string(kLockMs)};
  for (Group& g : f.groups.All()) {
    args.push_back(std::to_string(g.hour));
    args.push_back(std::move(g.def));
    args.push_back(std::move(g.blob));
  }
  const size_t n = f.groups.Records();
  f.groups.Clear();
  auto [r, err] = Eval(filler_, fill_, {f.meta, f.lockKey}, std::move(args));
  if (err) return err;
  if (r.integer == -1) {
    f.state = Fill::State::Retry;
    return comm::Error("superseded");
  }
  if (r.integer < 0) return comm::Error("lock lost");
  bytes_.fetch_add(static_cast<uint64_t>(r.integer));
  backfilled_.fetch_add(n);
  f.written += n;
  if (f.written / 1000000 != (f.written - n) / 1000000)
    Print("history index backfill of " + comm::QuoteString(f.db) + ": " + std::to_string(f.written) + " snapshots");
  return {};
}

void HistoryIndex::ReadFill(Fill& f, std::vector<Fill>& round) {
  // Snapshots made at or after the cut are appended live, unless they were
  // stored before the backfill began (a writer's clock ahead of Redis's):
  // those are kept aside and added if no live append had them.
  constexpr size_t kMaxCandidates = 2000000;
  // Definitions with a snapshot at or after the cut read so far: one of
  // theirs before the cut stored later would be read back before it.
  std::set<std::string> pastCut;
  std::string def;
  comm::ObjectId id;
  uint64_t seen = 0;
  int64_t touched = SteadyMs();
  comm::Error err = store_->EachSnapshot(
      nullptr, f.db, comm::Time::FromUnixMillis(f.from), comm::Time::FromUnixMillis(kMaxMillis),
      [&](const bson_t* doc) {
        int64_t ms = 0, count = 0;
        comm::Error err = ReadSnapshotRow(doc, def, ms, count, &id);
        if (!err && (ms < kMinMillis || ms > kMaxMillis)) err = comm::Error("createTime out of the index's range");
        if (err) {
          f.backoffMs = 600000;  // such a library stays on the record for a while
          return err;
        }
        {
          std::lock_guard lock(mu_);
          if (stopping_) return comm::Error("stopping");
        }
        // The round's other libraries keep their locks while this one is read.
        if (++seen % 1024 == 0 && SteadyMs() - touched > 10000) {
          TouchLocks(round);
          touched = SteadyMs();
          if (f.lost) return comm::Error("lock lost");
        }
        if (ms >= f.cut) {
          if (f.candidates.size() >= kMaxCandidates) return comm::Error("too many snapshots after the cut");
          f.candidates.push_back({id.Hex(), def, ms, count});
          pastCut.insert(def);
          return comm::Error();
        }
        if (pastCut.count(def)) {
          f.backoffMs = 600000;  // such a library stays on the record for a while
          return comm::Error("a snapshot made before the cut was stored after one made at or after it");
        }
        f.groups.Add(def, ms, count);
        if (f.groups.Records() >= kFillBatch) return FlushFill(f);
        return comm::Error();
      });
  if (!err) err = FlushFill(f);
  if (err) StopFill(f, err);
}

void HistoryIndex::FinishFill(Fill& f) {
  comm::Error err;
  for (size_t at = 0; !err && at < f.candidates.size(); at += 10000) {
    const size_t n = std::min<size_t>(10000, f.candidates.size() - at);
    std::vector<std::string> cmd{"SMISMEMBER", f.base + ":ids:" + f.genText};
    for (size_t i = 0; i < n; ++i) cmd.push_back(f.candidates[at + i].id);
    auto [members, memberErr] = filler_.Command(cmd);
    if (memberErr || members.elements.size() != n) {
      err = memberErr ? memberErr : comm::Error("unexpected reply");
      break;
    }
    for (size_t i = 0; i < n && !err; ++i) {
      if (members.elements[i].integer == 1) continue;
      const Fill::Candidate& c = f.candidates[at + i];
      f.groups.Add(c.def, c.ms, c.count);
      if (f.groups.Records() >= kFillBatch) err = FlushFill(f);
    }
  }
  if (!err) err = FlushFill(f);
  // A snapshot the history cannot read is answered from the record (with
  // its error), never from the index.
  if (err) return StopFill(f, err);
  auto [finished, finishErr] =
      Eval(filler_, finish_, {f.meta, f.lockKey}, {f.genText, instance_, std::to_string(f.from), f.base});
  if (finishErr || finished.integer != 1) return StopFill(f, finishErr ? finishErr : comm::Error("lock lost"));
  f.state = Fill::State::Done;
  f.candidates = {};
  if (f.counted) running_.fetch_sub(1);
  f.counted = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - f.began).count();
  Print("history index backfill of " + comm::QuoteString(f.db) + " done: " + std::to_string(f.written) +
        " snapshots in " + std::to_string(static_cast<int64_t>(seconds)) + " s");
}

HistoryIndexStats HistoryIndex::Stats() const {
  return {appendsFailed_.load(), backfilled_.load(), bytes_.load(), running_.load()};
}

}  // namespace db
