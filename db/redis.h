#pragma once

#include <memory>

namespace comm {
class NatsBus;
class RedisClient;
}  // namespace comm

namespace db {

// The Redis client from the configuration key "redis"; empty when the
// configuration text is malformed (start-up goes on without Redis). A failed
// configuration request raises inside the bus.
std::shared_ptr<comm::RedisClient> NewRedisClient(comm::NatsBus& bus);

}  // namespace db
