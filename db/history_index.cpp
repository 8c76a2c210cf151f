#include "db/history_index.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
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
//   P{L}:m                 hash: gen, cut, since, epoch, bf, and the census
//                          nk, nl, np (see kLib)
//   P{L}:k:<gen>           sorted set of the generation's chunks (score: hour)
//   P{L}:n:<gen>           hash: each listed chunk's length in bytes
//   P{L}:c:<gen>:<member>  a chunk; member "b:<hour>:<def>" (backfilled) or
//                          "l:<hour>:<def>" (appended live), read in that order
//   P{L}:p:<gen>:<b|l>     hash: each definition's latest chunk hour
//   P{L}:late:<gen>        sorted set of chunks holding earlier hours'
//                          records (score: the earliest such hour)
//   P{L}:ids:<gen>         set of the ids appended live while a backfill runs
//   P{L}:lock              the backfill lock
//   P{%}:writers           sorted set of instances, score: lease expiry (ms)
//   P{%}:epoch             raised whenever a writer is forgotten

// What the scripts share. The mark counts what its generation holds (nk
// chunks listed, each with its length in n:<gen>; nl late chunks; np latest
// hours), so that a key deleted or evicted shows as a count or a length that
// no longer agrees, instead of as an absence that reads like "nothing".
constexpr const char* kLib = R"lua(
local function now_ms()
  local t = redis.call('TIME')
  return t[1] * 1000 + math.floor(t[2] / 1000)
end

-- A generation number never used before, even when the mark was deleted and
-- its generation's keys stayed: Redis's time in microseconds, past the old.
local function fresh_gen(old)
  local t = redis.call('TIME')
  local g = tonumber(t[1]) * 1000000 + tonumber(t[2])
  local o = tonumber(old)
  if o and o >= g then g = o + 1 end
  return string.format('%d', g)
end

-- Starts a new generation: "fill" for a backfill (cut now), "off" to take
-- the mark away (nothing kept until the next backfill); given `only`, only
-- that generation is taken away. The old generation's keys go. A mark that
-- is not a hash is no mark.
local function new_gen(mark, base, mode, epoch, only)
  local now = now_ms()
  local kind = redis.call('TYPE', mark)['ok']
  local old = false
  if kind == 'hash' then
    old = redis.call('HGET', mark, 'gen')
  elseif kind ~= 'none' then
    redis.call('DEL', mark)
  end
  if mode ~= 'fill' and not old then return {0, now} end
  if only and only ~= '' and old ~= only then return {0, now} end
  local gen = fresh_gen(old)
  redis.call('HDEL', mark, 'since', 'bf', 'epoch')
  redis.call('HSET', mark, 'gen', gen, 'nk', 0, 'nl', 0, 'np', 0)
  if mode == 'fill' then
    redis.call('HSET', mark, 'cut', now, 'bf', '1', 'epoch', epoch)
  else
    redis.call('HSET', mark, 'cut', '9000000000000000000')
  end
  if old then
    local kset = base .. ':k:' .. old
    for _, member in ipairs(redis.call('ZRANGE', kset, 0, -1)) do
      redis.call('UNLINK', base .. ':c:' .. old .. ':' .. member)
    end
    redis.call('UNLINK', kset, base .. ':n:' .. old, base .. ':late:' .. old, base .. ':p:' .. old .. ':l',
               base .. ':p:' .. old .. ':b', base .. ':ids:' .. old)
  end
  return {gen, now}
end

-- Whether the generation's keys agree with the mark's census.
local function whole(base, gen, nk, nl, np)
  nk, nl, np = tonumber(nk), tonumber(nl), tonumber(np)
  if not nk or not nl or not np then return false end
  return redis.call('ZCARD', base .. ':k:' .. gen) == nk and redis.call('HLEN', base .. ':n:' .. gen) == nk and
         redis.call('ZCARD', base .. ':late:' .. gen) == nl and
         redis.call('HLEN', base .. ':p:' .. gen .. ':l') + redis.call('HLEN', base .. ':p:' .. gen .. ':b') == np
end

-- Appends blob (records of `hour`) to the definition's chunks in part
-- `part`: to its own hour's chunk, or, when a later hour of the definition
-- was stored already, as a segment of the latest chunk. Returns the bytes
-- written, or false when the chunk is not as long as the listing says.
local function place(mark, base, gen, part, ttl, now, hour, def, blob)
  local latest = base .. ':p:' .. gen .. ':' .. part
  local pos = tonumber(redis.call('HGET', latest, def))
  local at = hour
  if pos and pos > hour then at = pos end
  -- Expired already: no reader asks for it.
  if ttl > 0 and (at + 1) * 3600000 + ttl <= now then return 0 end
  local member = part .. ':' .. at .. ':' .. def
  local key = base .. ':c:' .. gen .. ':' .. member
  local lengths = base .. ':n:' .. gen
  if redis.call('STRLEN', key) ~= (tonumber(redis.call('HGET', lengths, member)) or 0) then return false end
  if at ~= hour then
    local v = 2147483648 + (pos - hour)
    blob = string.char(v % 256, math.floor(v / 256) % 256, math.floor(v / 65536) % 256, math.floor(v / 16777216)) ..
           blob .. string.char(0, 0, 0, 128)
  elseif not pos or hour > pos then
    if redis.call('HSET', latest, def, hour) == 1 then redis.call('HINCRBY', mark, 'np', 1) end
    if pos then
      -- The definition's previous chunk is done: stored again, it takes
      -- its own size instead of what appending left room for.
      local done = base .. ':c:' .. gen .. ':' .. part .. ':' .. pos .. ':' .. def
      local v = redis.call('GET', done)
      if v then redis.call('SET', done, v, 'KEEPTTL') end
    end
  end
  redis.call('HSET', lengths, member, redis.call('APPEND', key, blob))
  if ttl > 0 then redis.call('PEXPIREAT', key, (at + 1) * 3600000 + ttl) end
  if redis.call('ZADD', base .. ':k:' .. gen, at, member) == 1 then redis.call('HINCRBY', mark, 'nk', 1) end
  if at ~= hour and redis.call('ZADD', base .. ':late:' .. gen, 'LT', hour, member) == 1 then
    redis.call('HINCRBY', mark, 'nl', 1)
  end
  return #blob
end

-- Drops the listed chunks of hours before `hour` (expired).
local function trim(mark, base, gen, hour)
  local kset = base .. ':k:' .. gen
  local gone = redis.call('ZRANGEBYSCORE', kset, '-inf', '(' .. hour)
  for i = 1, #gone, 1000 do
    local part = {unpack(gone, i, math.min(i + 999, #gone))}
    redis.call('ZREM', kset, unpack(part))
    redis.call('HDEL', base .. ':n:' .. gen, unpack(part))
    redis.call('HINCRBY', mark, 'nk', -#part)
    redis.call('HINCRBY', mark, 'nl', -redis.call('ZREM', base .. ':late:' .. gen, unpack(part)))
  end
end
)lua";

// Appends live records. A generation keeps only records at or after its
// cut: the ones before it are the backfill's. Answers {bytes, dropped,
// status}: status 1 appended, 2 the generation did not agree with its
// census (or the mark was no hash) and was taken away; {0, 0}: no mark.
constexpr const char* kAppendBody = R"lua(
local m = redis.pcall('HMGET', KEYS[1], 'gen', 'cut', 'bf', 'nk', 'nl', 'np')
if m['err'] then
  new_gen(KEYS[1], ARGV[1], 'off', '', '')
  return {0, 0, 2}
end
if not m[1] then return {0, 0} end
local gen = m[1]
local cut = tonumber(m[2]) or 0
local base = ARGV[1]
local ttl = tonumber(ARGV[2])
local now = now_ms()
if not whole(base, gen, m[4], m[5], m[6]) then
  new_gen(KEYS[1], base, 'off', '', gen)
  return {0, 0, 2}
end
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
  if #blob > 0 then
    local n = place(KEYS[1], base, gen, 'l', ttl, now, hour, ARGV[i + 1], blob)
    if not n then
      new_gen(KEYS[1], base, 'off', '', gen)
      return {0, 0, 2}
    end
    wrote = wrote + n
  end
end
if ttl > 0 then trim(KEYS[1], base, gen, math.floor((now - ttl) / 3600000) - 1) end
return {wrote, dropped, 1}
)lua";

constexpr const char* kResetBody = R"lua(
return new_gen(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4])
)lua";

// What a reader needs before it reads chunks: the server's time, the mark,
// the chunks of the window's hours with their lengths, and whether the
// generation agrees with its census. A mark that is no hash: {secs, micros}.
constexpr const char* kMetaBody = R"lua(
local t = redis.call('TIME')
local m = redis.pcall('HMGET', KEYS[1], 'gen', 'since', 'epoch', 'bf', 'nk', 'nl', 'np')
if m['err'] then return {t[1], t[2]} end
local members, late, lengths, agrees = {}, {}, {}, 0
if m[1] and m[2] then
  members = redis.call('ZRANGEBYSCORE', ARGV[1] .. ':k:' .. m[1], ARGV[2], ARGV[3])
  late = redis.call('ZRANGEBYSCORE', ARGV[1] .. ':late:' .. m[1], '-inf', ARGV[3])
  if whole(ARGV[1], m[1], m[5], m[6], m[7]) then agrees = 1 end
  local all = {}
  for _, v in ipairs(members) do all[#all + 1] = v end
  for _, v in ipairs(late) do all[#all + 1] = v end
  for i = 1, #all, 1000 do
    for _, v in ipairs(redis.call('HMGET', ARGV[1] .. ':n:' .. m[1], unpack(all, i, math.min(i + 999, #all)))) do
      lengths[#lengths + 1] = v
    end
  end
end
return {t[1], t[2], m[1], m[2], m[3], m[4], redis.call('EXISTS', KEYS[2]), members, late, agrees, lengths}
)lua";

// Appends backfilled records while the generation and the lock are still
// the caller's; -3: the generation does not agree with its census.
constexpr const char* kFillBody = R"lua(
local m = redis.call('HMGET', KEYS[1], 'gen', 'nk', 'nl', 'np')
if m[1] ~= ARGV[3] then return -1 end
if redis.call('GET', KEYS[2]) ~= ARGV[4] then return -2 end
redis.call('PEXPIRE', KEYS[2], ARGV[5])
if not whole(ARGV[1], ARGV[3], m[2], m[3], m[4]) then return -3 end
local ttl = tonumber(ARGV[2])
local now = now_ms()
local wrote = 0
for i = 6, #ARGV, 3 do
  local n = place(KEYS[1], ARGV[1], ARGV[3], 'b', ttl, now, tonumber(ARGV[i]), ARGV[i + 1], ARGV[i + 2])
  if not n then return -3 end
  wrote = wrote + n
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

HistoryIndex::HistoryIndex(HistorySettings settings, comm::RedisClient::Options redis)
    : settings_(std::move(settings)),
      instance_(NewInstanceId()),
      writersKey_(settings_.KeyPrefix + "{%}:writers"),
      epochKey_(settings_.KeyPrefix + "{%}:epoch"),
      writer_(WithTimeout(redis, settings_.TimeoutMs)),

      filler_(WithTimeout(redis, std::max<int64_t>(settings_.TimeoutMs, 5000))),
      append_{nullptr, std::string(kLib) + kAppendBody, {}},
      reset_{nullptr, std::string(kLib) + kResetBody, {}},
      meta_{nullptr, std::string(kLib) + kMetaBody, {}},
      fill_{nullptr, std::string(kLib) + kFillBody, {}},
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
  repairGen_.erase(db);
  written_.insert(db);
}

void HistoryIndex::TakeAway(const std::string& db) {
  std::lock_guard lock(mu_);
  dirty_.insert(db);
  repairGen_.erase(db);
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
  if (r.elements.size() == 3 && r.elements[2].integer == 2) {
    // The script found the generation disagreeing with its census and took it away.
    repairs_.fetch_add(1);
    Backfill(db);
    return;
  }
  // A backfill reads the record after waiting out this grace: a snapshot
  // that took longer from being made to here may fall between the two.
  const int64_t late = comm::Time::Now().TruncateToMillis().UnixMillis() - oldest;
  if (r.elements.size() == 3 && late > Grace()) MarkDirty(db);
}

bool HistoryIndex::Reset(const std::string& db, const std::string& gen) {
  const std::string base = Base(db);
  auto [r, err] = Eval(writer_, reset_, {base + ":m"}, {base, "off", "", gen});
  return !err;
}

void HistoryIndex::Repair(const std::string& db, const std::string& gen) {
  repairs_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (dirty_.insert(db).second && !gen.empty()) repairGen_[db] = gen;
  if (gen.empty()) repairGen_.erase(db);
  written_.insert(db);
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
    std::string gen;
    {
      std::lock_guard lock(mu_);
      if (auto it = repairGen_.find(db); it != repairGen_.end()) gen = it->second;
    }
    if (Reset(db, gen)) {
      {
        std::lock_guard lock(mu_);
        dirty_.erase(db);
        repairGen_.erase(db);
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
    if (!(filling && lockHeld)) Backfill(db);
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
      startMs < (ChunkHour(now - settings_.RetentionDays * 86400000) + 1) * kChunkMillis)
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
    return std::tie(a.def, a.hour, a.part) < std::tie(b.def, b.hour, b.part);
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

HistoryIndexStats HistoryIndex::Stats() const {
  HistoryIndexStats out{appendsFailed_.load(), repairs_.load(), {}, backfilled_.load(), bytes_.load(), running_.load()};
  for (size_t i = 0; i < kHistoryMisses; ++i) out.Misses[i] = misses_[i].load();
  return out;
}

}  // namespace db
