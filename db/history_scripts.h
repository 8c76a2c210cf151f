#pragma once

// The history index's Lua scripts and its key layout. The chunks' own
// layout is history_chunk.h's: kLib is run after ChunkLayoutLua().

namespace db::history_scripts {

// Keys, under the prefix P, with L the library database's name made safe:
//   P{L}:m                 hash: gen, gid, cut, since, epoch, bf, the census
//                          nk, nl, np (see kLib), and w:<instance>, each
//                          instance's count of its appends to the generation
//   P{L}:k:<gen>           sorted set of the generation's chunks (score: hour)
//   P{L}:n:<gen>           hash: each listed chunk's length in bytes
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

-- Starts a new generation: "fill" for a backfill (live appends take every
-- record from now on), "off" to take the mark away (nothing kept until the
-- next backfill); given `only`, only that generation is taken away. The old
-- generation's keys go. A mark that is not a hash is no mark.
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
  for _, field in ipairs(redis.call('HKEYS', mark)) do
    if string.sub(field, 1, 2) == 'w:' then redis.call('HDEL', mark, field) end
  end
  -- The generation's number is never used again, so it also names it.
  redis.call('HSET', mark, 'gen', gen, 'gid', gen, 'nk', 0, 'nl', 0, 'np', 0)
  if mode == 'fill' then
    redis.call('HDEL', mark, 'cut')
    redis.call('HSET', mark, 'bf', '1', 'epoch', epoch)
  else
    redis.call('HSET', mark, 'cut', '9000000000000000000')
  end
  if old then
    local kset = base .. ':k:' .. old
    local members = redis.pcall('ZRANGE', kset, 0, -1)
    if members['err'] then members = {} end
    for _, member in ipairs(members) do
      redis.call('UNLINK', base .. ':c:' .. old .. ':' .. member)
    end
    redis.call('UNLINK', kset, base .. ':n:' .. old, base .. ':late:' .. old, base .. ':p:' .. old .. ':l',
               base .. ':p:' .. old .. ':b', base .. ':ids:' .. old)
  end
  return {gen, now}
end

-- The size of a key, false when it is of another type.
local function size(cmd, key)
  local n = redis.pcall(cmd, key)
  return type(n) == 'number' and n
end

-- Whether the generation's keys agree with the mark's census.
local function whole(base, gen, nk, nl, np)
  nk, nl, np = tonumber(nk), tonumber(nl), tonumber(np)
  if not nk or not nl or not np then return false end
  local pl, pb = size('HLEN', base .. ':p:' .. gen .. ':l'), size('HLEN', base .. ':p:' .. gen .. ':b')
  return size('ZCARD', base .. ':k:' .. gen) == nk and size('HLEN', base .. ':n:' .. gen) == nk and
         size('ZCARD', base .. ':late:' .. gen) == nl and pl and pb and pl + pb == np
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
  if ttl > 0 and (at + 1) * kChunkMillis + ttl <= now then return 0 end
  local member = part .. ':' .. at .. ':' .. def
  local key = base .. ':c:' .. gen .. ':' .. member
  local lengths = base .. ':n:' .. gen
  if size('STRLEN', key) ~= (tonumber(redis.call('HGET', lengths, member)) or 0) then return false end
  if at ~= hour then
    blob = segment_header(pos - hour) .. blob .. segment_header(0)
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
  if ttl > 0 then redis.call('PEXPIREAT', key, (at + 1) * kChunkMillis + ttl) end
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

// Appends live records. A generation being backfilled takes every record
// appended to it, with its ids: the backfill adds what the record holds that
// no live append took. A generation taken away keeps nothing. Answers
// {bytes, 0, status, count, gen, gid}: status 1 appended (count: this
// instance's appends to the generation so far); {0, n}: taken away, nothing
// kept; {0, n, 2}: a generation cut by time (an older build's backfill),
// which this append cannot serve; {0, 0, 3}: the generation did not agree
// with its census (or the mark was no hash) and was taken away; {0, 0}: no
// mark.
constexpr const char* kAppendBody = R"lua(
local m = redis.pcall('HMGET', KEYS[1], 'gen', 'cut', 'bf', 'nk', 'nl', 'np', 'gid')
if m['err'] then
  new_gen(KEYS[1], ARGV[1], 'off', '', '')
  return {0, 0, 3}
end
if not m[1] then return {0, 0} end
local gen = m[1]
local base = ARGV[1]
local ttl = tonumber(ARGV[2])
local now = now_ms()
local n = (#ARGV - 4) / 5
if m[2] then
  if (tonumber(m[2]) or 0) >= 9e18 then return {0, n} end
  return {0, n, 2}
end
if not whole(base, gen, m[4], m[5], m[6]) then
  new_gen(KEYS[1], base, 'off', '', gen)
  return {0, 0, 3}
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
  local blob = ARGV[i + 2]
  if #blob > 0 then
    local w = place(KEYS[1], base, gen, 'l', ttl, now, tonumber(ARGV[i]), ARGV[i + 1], blob)
    if not w then
      new_gen(KEYS[1], base, 'off', '', gen)
      return {0, 0, 3}
    end
    wrote = wrote + w
  end
end
if ttl > 0 then trim(KEYS[1], base, gen, math.floor((now - ttl) / kChunkMillis) - 1) end
-- The caller's own count of its appends to this generation: it finds an
-- append of its own lost (a failover, a restart) when the count falls short.
return {wrote, 0, 1, redis.call('HINCRBY', KEYS[1], 'w:' .. ARGV[4], 1), gen, m[7] or ''}
)lua";

constexpr const char* kResetBody = R"lua(
return new_gen(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4])
)lua";

// What a reader needs before it reads chunks: the server's time, the mark,
// the chunks of the window's hours with their lengths, whether the
// generation agrees with its census, and last each late chunk's earliest
// hour. A mark that is no hash: {secs, micros}.
constexpr const char* kMetaBody = R"lua(
local t = redis.call('TIME')
local m = redis.pcall('HMGET', KEYS[1], 'gen', 'since', 'epoch', 'bf', 'nk', 'nl', 'np')
if m['err'] then return {t[1], t[2]} end
local members, late, lengths, agrees, earliest = {}, {}, {}, 0, {}
if m[1] and m[2] and whole(ARGV[1], m[1], m[5], m[6], m[7]) then
  agrees = 1
  members = redis.call('ZRANGEBYSCORE', ARGV[1] .. ':k:' .. m[1], ARGV[2], ARGV[3])
  late = redis.call('ZRANGEBYSCORE', ARGV[1] .. ':late:' .. m[1], '-inf', ARGV[3])
  for i, v in ipairs(late) do earliest[i] = redis.call('ZSCORE', ARGV[1] .. ':late:' .. m[1], v) end
  local all = {}
  for _, v in ipairs(members) do all[#all + 1] = v end
  for _, v in ipairs(late) do all[#all + 1] = v end
  for i = 1, #all, 1000 do
    for _, v in ipairs(redis.call('HMGET', ARGV[1] .. ':n:' .. m[1], unpack(all, i, math.min(i + 999, #all)))) do
      lengths[#lengths + 1] = v
    end
  end
end
return {t[1], t[2], m[1], m[2], m[3], m[4], redis.call('EXISTS', KEYS[2]), members, late, agrees, lengths,
        earliest}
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

// Forgets the writers whose lease ran out ARGV[1] ms ago and raises the
// epoch if there were any. A lease list or an epoch that is not one (another
// type, a text) holds unknown leases: both go, and the epoch takes a value
// never used before, so that every mark goes (-1).
constexpr const char* kForget = R"lua(
local t = redis.call('TIME')
local lk, ek = redis.call('TYPE', KEYS[1])['ok'], redis.call('TYPE', KEYS[2])['ok']
if (lk ~= 'zset' and lk ~= 'none') or (ek ~= 'string' and ek ~= 'none') or
   (ek == 'string' and not string.match(redis.call('GET', KEYS[2]), '^%-?%d+$')) then
  redis.call('DEL', KEYS[1], KEYS[2])
  redis.call('SET', KEYS[2], string.format('%d', t[1] * 1000000 + t[2]))
  return -1
end
local n = redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', t[1] * 1000 - tonumber(ARGV[1]))
if n > 0 then redis.call('INCR', KEYS[2]) end
return n
)lua";

}  // namespace db::history_scripts
