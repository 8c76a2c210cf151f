#pragma once

// A Redis that is one server or a Redis Cluster, with the calls of
// comm::RedisClient. Which one it is, is asked on first use (INFO cluster:
// cluster_enabled:1); a single server gets every command as before.
//
// On a cluster each command goes to the master that owns its key's slot
// (CRC16 of the key's hash tag, 16384 slots), over one connection per
// master. The slots are learnt on first use (CLUSTER SLOTS) and again on
// MOVED or a broken connection; ASK is followed with ASKING. Keyless
// commands go to the first master, except PING, SCRIPT, FLUSHALL and
// FLUSHDB given to Command, which go to every master (a script is loaded
// wherever it may run). The configured database is not used there: a
// cluster has only database 0.
//
// A script on a cluster runs whole or not at all while its slot moves to
// another node, where some of its keys may be already: SCRIPT LOAD puts a
// guard before the script that answers TRYAGAIN on the node the slot of
// its first key leaves, and a script is never sent with ASKING to the node
// the slot comes to (retried where it is instead). A TRYAGAIN is retried
// after a pause. No new attempt begins after the time-out of the options
// from the call's start; the one running may take one more time-out.
// Commands of a pipeline that go to different nodes, or are redirected,
// run in no set order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comm/redis_client.h"

namespace db {

class RedisCluster {
 public:
  explicit RedisCluster(comm::RedisClient::Options options);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  comm::Result<comm::RedisReply> Command(const std::vector<std::string>& args);
  comm::Result<std::vector<comm::Result<comm::RedisReply>>> Pipeline(
      const std::vector<std::vector<std::string>>& commands);
  comm::Error Ping();
  // The server's run id; on a cluster every master's, in slot order, so
  // that a failover or a master given other slots changes it.
  comm::Result<std::string> RunId();
  // Whether the Redis is a cluster (asked now if not yet known).
  comm::Result<bool> Clustered();

  // The cluster slot of `key`: of its hash tag when it has one.
  static int Slot(std::string_view key);

 private:
  enum class Mode { Unknown, Single, Cluster };
  using Clock = std::chrono::steady_clock;
  comm::Error Detect();
  comm::Error Refresh();
  comm::RedisClient* NodeClient(const std::string& addr);
  comm::RedisClient* Owner(int slot);
  std::vector<comm::RedisClient*> Masters();
  comm::Result<std::vector<comm::Result<comm::RedisReply>>> Route(
      const std::vector<std::vector<std::string>>& commands);

  const comm::RedisClient::Options opts_;
  comm::RedisClient single_;
  std::mutex mu_;
  std::atomic<Mode> mode_{Mode::Unknown};
  std::map<std::string, std::unique_ptr<comm::RedisClient>> nodes_;  // by address, kept for good
  std::vector<comm::RedisClient*> owners_;                           // by slot; null: no master known
  std::atomic<bool> stale_{false};
};

}  // namespace db
