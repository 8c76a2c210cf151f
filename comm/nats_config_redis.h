#pragma once

#include <memory>
#include <string>

#include "comm/error.h"
#include "comm/redis_client.h"

namespace comm {

// A client from "address#db[#user#password]"; credentials only with exactly
// four fields. Opens no connection.
Result<std::shared_ptr<RedisClient>> createRedisClient(const std::string& rediscnf);

}  // namespace comm
