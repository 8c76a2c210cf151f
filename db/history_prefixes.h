#pragma once

// Instances of the history index under other key prefixes on the same
// Redis store into the same record without appending to this prefix's
// index. Every instance lists its record and prefix in one registry that
// every prefix shares; while another prefix of the same record is live, this prefix's lease list holds a
// lease for it that is never live (so readers here read the record), and
// when that prefix is gone the epoch is raised (every library is indexed
// again, what it stored meanwhile included).

#include <cstdint>
#include <string>

#include "comm/redis_client.h"
#include "db/redis_cluster.h"

namespace db {

// The registry (sorted set of "<record>\n<prefix>", score: lease expiry in
// Redis milliseconds); the hash tag is the one of every prefix's lease list.
inline constexpr const char* kHistoryPrefixRegistry = "vorl:hist:{%}:prefixes";

// One round for the prefix `prefix` of the record `record` (a text without
// a line feed), whose lease list and epoch are `writersKey` and `epochKey`;
// the number of other live prefixes of that record.
comm::Result<int64_t> SeeOtherPrefixes(RedisCluster& redis, const std::string& record, const std::string& prefix,
                                       const std::string& writersKey, const std::string& epochKey, int64_t leaseMs);

}  // namespace db
