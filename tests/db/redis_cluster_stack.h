// A Redis Cluster of the test's own: six redis-server nodes (three masters,
// three replicas) started with `scripts/stack start-redis-cluster`, stopped
// with the object. Nodes are named by number, 1 to 6, as the script names
// them (redis1 ... redis6).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "comm/redis_client.h"

class RedisClusterStack {
 public:
  RedisClusterStack();
  ~RedisClusterStack();
  RedisClusterStack(const RedisClusterStack&) = delete;
  RedisClusterStack& operator=(const RedisClusterStack&) = delete;

  const std::string& Addr(int node) const { return addrs_.at(node - 1); }
  // One command on one node, over a connection of its own.
  comm::Result<comm::RedisReply> Command(int node, const std::vector<std::string>& args) const;
  // The slot of `key`, as a node computes it.
  int Slot(const std::string& key) const;
  // The node that owns `slot` now, as a live node sees it; 0 when none does.
  int MasterOf(int slot) const;
  struct Range {
    int first, last, node;
  };
  // The slot ranges and their masters, as node 1 sees them.
  std::vector<Range> Ranges() const;
  // A slot moved by hand, step by step: both nodes told, some keys
  // moved, then every node told the slot is `to`'s.
  void BeginMove(int slot, int from, int to) const;
  void MoveKeys(int from, int to, const std::vector<std::string>& keys) const;
  std::vector<std::string> KeysIn(int node, int slot) const;
  void EndMove(int slot, int to) const;
  // scripts/stack VERB DIR EXTRA... (kill-redis2, start-redis2, move-redis-slots ...): its exit status.
  int Run(const std::string& verb, const std::vector<std::string>& extra = {}) const;

 private:
  std::string dir_;
  std::vector<std::string> addrs_;
};

// Library names, of `count` libraries, whose index keys (under `prefix`)
// each fall in a slot that `pick(slot, taken)` accepts, `taken` being the
// slots of the names picked so far; asked of the cluster's node 1.
std::vector<std::string> LibrariesWhere(const RedisClusterStack& cluster, const std::string& prefix, size_t count,
                                        const std::function<bool(int slot, const std::vector<int>& taken)>& pick);
