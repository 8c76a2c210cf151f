#include "db/history_prefixes.h"

#include <algorithm>

#include "comm/time.h"

namespace db {
namespace {

// KEYS: the registry, the lease list, the epoch; ARGV: the prefix, the
// lease, what follows a prefix in its lease list's key, the record, how
// long a registry entry is kept after its lease ended. A live
// other prefix P of the record has the member "~P" in the lease list, and
// this prefix has its own in P's at once (every lease list shares the
// registry's hash tag).
constexpr const char* kSeePrefixes = R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local head = ARGV[4] .. '\n'
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), head .. ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[5]))
local live, n = {}, 0
for _, m in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '(' .. now, '+inf')) do
  local p = string.sub(m, #head + 1)
  if string.sub(m, 1, #head) == head and p ~= ARGV[1] then
    live['~' .. p] = true
    n = n + 1
    redis.call('ZADD', KEYS[2], now - 1, '~' .. p)
    redis.call('ZADD', p .. ARGV[3], now - 1, '~' .. ARGV[1])
  end
end
for _, m in ipairs(redis.call('ZRANGE', KEYS[2], 0, -1)) do
  if string.sub(m, 1, 1) == '~' and not live[m] then
    redis.call('ZREM', KEYS[2], m)
    redis.call('INCR', KEYS[3])
  end
end
return n
)lua";

}  // namespace

comm::Result<int64_t> SeeOtherPrefixes(RedisCluster& redis, const std::string& record, const std::string& prefix,
                                       const std::string& writersKey, const std::string& epochKey, int64_t leaseMs) {
  const std::string suffix = writersKey.substr(std::min(prefix.size(), writersKey.size()));
  auto [r, err] = redis.Command({"EVAL", kSeePrefixes, "3", kHistoryPrefixRegistry, writersKey, epochKey, prefix,
                                 std::to_string(leaseMs), suffix, record, std::to_string(comm::kDayMillis)});
  if (err) return {0, err};
  return {r.integer, {}};
}

}  // namespace db
