/*
 * Makes the Redis client from the bus's configuration, turning a returned error into null.
 */
#include "db/redis.h"

#include "comm/nats.h"

namespace db {

std::shared_ptr<comm::RedisClient> NewRedisClient(comm::NatsBus& bus) {
  auto [client, err] = bus.NewRedisFromConfigDev("redis");
  if (err) return nullptr;
  return client;
}

}  // namespace db
