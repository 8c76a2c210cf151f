#pragma once

// For the programs of this project that write a library's "assetcount"
// outside the service (the loader, the demo): the history index's mark of
// that library taken away, so that no instance answers from what the index
// held before. Redis is reached the way the service reaches it.

#include <memory>
#include <string>
#include <vector>

#include "comm/error.h"

namespace comm {
class RedisClient;
}
namespace db {
class RedisCluster;
}

namespace tools {

// How to reach the index, from the command line.
struct IndexReach {
  std::string natsUrl;                    // --nats URL: the configuration responder's "redis" answer
  std::string keyPrefix = "vorl:hist:";   // --history-prefix P: the services' History.KeyPrefix
  bool skip = false;                      // --no-index: no service indexes this MongoDB
};

// Takes the flags above out of args (the rest stay, in order); an error
// names a flag without its value.
comm::Error TakeIndexFlags(std::vector<std::string>& args, IndexReach& reach);

// The lines of a usage text that describe the flags.
extern const char* const kIndexFlagsUsage;

class HistoryMark {
 public:
  explicit HistoryMark(IndexReach reach);
  ~HistoryMark();

  // Takes the mark of database `db` away; an error says why it could not.
  // The first call finds the Redis: REDIS when set, else the "redis" answer
  // of the configuration responder on reach.natsUrl. With reach.skip it
  // does nothing.
  comm::Error TakeAway(const std::string& db);

 private:
  comm::Error Reach();
  void Route(const comm::RedisClient& client);
  IndexReach reach_;
  // Routed to the slot's master when the Redis is a cluster node.
  std::unique_ptr<db::RedisCluster> redis_;
};

}  // namespace tools
