/*
 * Starts a Redis Cluster in a fresh temporary directory, learns the node addresses from the env
 * file found there, and stops the cluster on destruction. The addresses are kept in order, and the
 * node numbers taken by the methods index that list. Commands go to one chosen node, so the
 * answers show that node's view of the cluster. A slot is moved with BeginMove, then MoveKeys
 * until no key is left, then EndMove. The free function at the end searches for library names
 * whose keys land in wanted slots.
 */
#include "tests/db/redis_cluster_stack.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "db/history_chunk.h"
#include "tests/support/servers.h"

RedisClusterStack::RedisClusterStack() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so it needs a writable string. An unset or empty TMPDIR
  // falls back to /tmp.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorl-redis-cluster-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  const int status = RunStackCommand("start-redis-cluster", dir_);
  std::ifstream env(dir_ + "/env");
  std::string line;
  while (std::getline(env, line)) {
    // Other lines of the env file are skipped. The value is a comma-separated list, and its first
    // address becomes node 1.
    if (line.rfind("export VORL_REDIS_CLUSTER=", 0) != 0) continue;
    std::stringstream list(line.substr(line.find('=') + 1));
    for (std::string addr; std::getline(list, addr, ',');) addrs_.push_back(addr);
  }
  // The methods loop over nodes 1 to 6, and Addr would throw on a shorter list. A constructor that
  // throws gets no destructor call, so whatever did start has to be stopped here.
  if (status != 0 || addrs_.size() != 6) {
    RunStackCommand("stop", dir_);
    ADD_FAILURE() << "scripts/stack start-redis-cluster " << dir_ << " failed (status " << status << ")";
    throw std::runtime_error("no redis cluster");
  }
}

RedisClusterStack::~RedisClusterStack() { RunStackCommand("stop", dir_); }

comm::Result<comm::RedisReply> RedisClusterStack::Command(int node, const std::vector<std::string>& args) const {
  comm::RedisClient c(comm::RedisClient::Options{.Addr = Addr(node), .Timeout = std::chrono::milliseconds(3000)});
  return c.Command(args);
}

// The slot depends on the key alone, so the first node that answers will do. Trying them in turn
// keeps this working while some nodes are down.
int RedisClusterStack::Slot(const std::string& key) const {
  for (int node = 1; node <= 6; ++node) {
    auto [r, err] = Command(node, {"CLUSTER", "KEYSLOT", key});
    if (!err) return static_cast<int>(r.integer);
  }
  ADD_FAILURE() << "no node answers CLUSTER KEYSLOT";
  return -1;
}

// The first node that answers decides, even when it lists no owner for the slot. A CLUSTER SLOTS
// entry holds the first slot, the last slot (inclusive), the master and then its replicas; the
// master's second element is its port, which is matched against the known addresses.
int RedisClusterStack::MasterOf(int slot) const {
  for (int node = 1; node <= 6; ++node) {
    auto [r, err] = Command(node, {"CLUSTER", "SLOTS"});
    if (err) continue;
    for (const auto& range : r.elements) {
      if (range.elements.size() < 3 || slot < range.elements[0].integer || slot > range.elements[1].integer) continue;
      const std::string addr = "127.0.0.1:" + std::to_string(range.elements[2].elements.at(1).integer);
      for (int n = 1; n <= 6; ++n)
        if (Addr(n) == addr) return n;
    }
    return 0;
  }
  return 0;
}

// Gives one entry per range, so a master whose slots are not contiguous appears more than once.
std::vector<RedisClusterStack::Range> RedisClusterStack::Ranges() const {
  std::vector<Range> out;
  auto [r, err] = Command(1, {"CLUSTER", "SLOTS"});
  if (err) ADD_FAILURE() << err.Message();
  for (const auto& range : r.elements) {
    const std::string addr = "127.0.0.1:" + std::to_string(range.elements.at(2).elements.at(1).integer);
    for (int n = 1; n <= 6; ++n)
      if (Addr(n) == addr)
        out.push_back({static_cast<int>(range.elements[0].integer), static_cast<int>(range.elements[1].integer), n});
  }
  return out;
}

// The target is prepared first. Once the source is marked MIGRATING it answers ASK for keys it no
// longer has, and the target must already accept them. Each side is given the id of the other.
void RedisClusterStack::BeginMove(int slot, int from, int to) const {
  auto id = [&](int node) { return Command(node, {"CLUSTER", "MYID"}).value.str; };
  auto [a, errA] = Command(to, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", id(from)});
  EXPECT_FALSE(errA) << errA.Message();
  auto [b, errB] = Command(from, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", id(to)});
  EXPECT_FALSE(errB) << errB.Message();
}

// The 5000 is MIGRATE's timeout in milliseconds. If none of the keys is at the source, Redis
// replies NOKEY, which is not an error, so nothing fails here.
void RedisClusterStack::MoveKeys(int from, int to, const std::vector<std::string>& keys) const {
  if (keys.empty()) return;
  const std::string port = Addr(to).substr(Addr(to).rfind(':') + 1);
  std::vector<std::string> cmd{"MIGRATE", "127.0.0.1", port, "", "0", "5000", "KEYS"};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  auto [r, err] = Command(from, cmd);
  EXPECT_FALSE(err) << err.Message();
}

// Returns at most 100000 keys; a fuller slot would be cut off there.
std::vector<std::string> RedisClusterStack::KeysIn(int node, int slot) const {
  std::vector<std::string> out;
  auto [r, err] = Command(node, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "100000"});
  EXPECT_FALSE(err) << err.Message();
  for (const auto& k : r.elements) out.push_back(k.str);
  return out;
}

// Call this once the slot is empty at its old master: Redis refuses to give a slot away while the
// node still holds keys in it. The replies are dropped, so such a refusal goes unseen, as do those
// of replicas and stopped nodes.
void RedisClusterStack::EndMove(int slot, int to) const {
  const std::string id = Command(to, {"CLUSTER", "MYID"}).value.str;
  (void)Command(to, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
  for (int node = 1; node <= 6; ++node)
    if (node != to) (void)Command(node, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
}

int RedisClusterStack::Run(const std::string& verb, const std::vector<std::string>& extra) const {
  return RunStackCommand(verb, dir_, extra);
}

// Tries names until enough are accepted, at most 20 rounds of 5000, numbered on from round to
// round so that none repeats. When too few are found the test is marked failed but the short list
// is still returned, so callers must check its size before indexing.
std::vector<std::string> LibrariesWhere(const RedisClusterStack& cluster, const std::string& prefix, size_t count,
                                        const std::function<bool(int slot, const std::vector<int>& taken)>& pick) {
  std::vector<std::string> names;
  std::vector<int> taken;
  comm::RedisClient node(comm::RedisClient::Options{.Addr = cluster.Addr(1), .Timeout = std::chrono::milliseconds(5000)});
  const std::string stem = UniqueName("hcl");
  for (int round = 0; round < 20 && names.size() < count; ++round) {
    std::vector<std::vector<std::string>> asks;
    std::vector<std::string> candidates;
    for (int i = 0; i < 5000; ++i) {
      candidates.push_back(stem + "_" + std::to_string(round * 5000 + i));
      // Redis hashes just the part between the braces, so with no brace in the prefix the slot
      // depends on the library name alone, and other keys with the same tag share it.
      asks.push_back({"CLUSTER", "KEYSLOT", prefix + "{" + db::KeyPart(candidates.back()) + "}:m"});
    }
    auto [slots, err] = node.Pipeline(asks);
    if (err) break;
    for (size_t i = 0; i < candidates.size() && names.size() < count; ++i) {
      const int slot = static_cast<int>(slots[i].value.integer);
      if (!pick(slot, taken)) continue;
      names.push_back(candidates[i]);
      taken.push_back(slot);
    }
  }
  if (names.size() < count) ADD_FAILURE() << "found " << names.size() << " of " << count << " library names";
  return names;
}
