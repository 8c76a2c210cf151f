#include "tools/history_mark/history_mark.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "comm/nats.h"
#include "comm/nats_config_redis.h"
#include "comm/redis_client.h"
#include "db/history_index.h"

namespace tools {

const char* const kIndexFlagsUsage =
    "  --nats URL            the NATS of the configuration responder whose \"redis\" answer\n"
    "                        the services use (REDIS in the environment wins)\n"
    "  --history-prefix P    the services' History.KeyPrefix (default vorl:hist:)\n"
    "  --no-index            reach no Redis: no service indexes this MongoDB's history\n";

comm::Error TakeIndexFlags(std::vector<std::string>& args, IndexReach& reach) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-index") {
      reach.skip = true;
    } else if (a == "--nats" || a == "--history-prefix") {
      if (i + 1 >= args.size()) return comm::Error(a + " needs a value");
      (a == "--nats" ? reach.natsUrl : reach.keyPrefix) = args[++i];
    } else {
      rest.push_back(a);
    }
  }
  args = std::move(rest);
  return {};
}

HistoryMark::HistoryMark(IndexReach reach) : reach_(std::move(reach)) {}
HistoryMark::~HistoryMark() = default;

void HistoryMark::Route(const comm::RedisClient& client) {
  redis_ = std::make_unique<db::RedisCluster>(
      comm::RedisClient::Options{client.Addr(), client.DB(), client.Username(), client.Password()});
}

comm::Error HistoryMark::Reach() {
  const char* env = std::getenv("REDIS");
  if (env && *env) {
    auto [client, err] = comm::createRedisClient(env);
    if (err) return err.Wrap("REDIS");
    Route(*client);
    return {};
  }
  if (reach_.natsUrl.empty())
    return comm::Error("no Redis of the history index to reach: give --nats URL or REDIS, "
                       "or --no-index when no service indexes this MongoDB");
  try {
    auto [bus, busErr] = comm::NewNatsBus(reach_.natsUrl, 0, 1);
    if (busErr) return busErr.Wrap("--nats " + reach_.natsUrl);
    auto [client, err] = bus->NewRedisFromConfigDev("redis");
    if (err) return err.Wrap("the configuration responder's \"redis\" answer");
    Route(*client);
  } catch (const std::exception& e) {
    return comm::Error(std::string("the configuration responder's \"redis\" answer: ") + e.what());
  }
  return {};
}

comm::Error HistoryMark::TakeAway(const std::string& db) {
  if (reach_.skip) return {};
  if (!redis_) {
    if (comm::Error err = Reach()) return err;
  }
  if (comm::Error err = db::HistoryIndex::TakeAwayIn(*redis_, reach_.keyPrefix, db))
    return err.Wrap("take the history index's mark of \"" + db + "\" away (--no-index skips it)");
  return {};
}

}  // namespace tools
