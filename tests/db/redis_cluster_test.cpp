// db::RedisCluster against real servers: the stack's single Redis, and a
// cluster of six nodes whose slot is moved by hand, step by step.

#include "db/redis_cluster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/db/redis_cluster_stack.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

comm::RedisClient::Options At(const std::string& addr) {
  return comm::RedisClient::Options{.Addr = addr, .Timeout = std::chrono::milliseconds(300)};
}

// Takes the text after the 7 characters of "run_id:" up to the line end. In "run_id:ab12\r\n" the
// end is at 11, and 11 - 0 - 7 leaves the 4 characters of the id. Without a line end the length is
// huge and substr stops at the end of the text.
std::string RunIdOf(const std::string& info) {
  const size_t at = info.find("run_id:");
  return at == std::string::npos ? "" : info.substr(at + 7, info.find_first_of("\r\n", at) - at - 7);
}

// The cluster client must also work when the server is not a cluster: it reports so, passes
// commands on, and gives the server's one run id with no separator.
TEST(RedisCluster, ASingleServerGetsEveryCommandAsBefore) {
  db::RedisCluster redis(At(StackRedisAddr()));
  auto [clustered, err] = redis.Clustered();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(clustered);
  const std::string key = UniqueName("rcsingle");
  ASSERT_FALSE(redis.Command({"SET", key, "v"}).err);
  auto got = redis.Pipeline({{"GET", key}, {"DEL", key}});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.at(0).value.str, "v");
  comm::RedisClient plain(At(StackRedisAddr()));
  EXPECT_EQ(redis.RunId().value, RunIdOf(plain.Command({"INFO", "server"}).value.str));
}

// The keys' different tags spread them over the slots. Each is written through the client and then
// read directly from the node that owns its slot, so a write that went elsewhere is noticed.
TEST(RedisCluster, EachKeyGoesToTheMasterOfItsSlot) {
  RedisClusterStack cluster;
  // Given a replica's address: it learns the masters from it.
  const int replica = cluster.MasterOf(0) == 4 ? 1 : 4;
  db::RedisCluster redis(At(cluster.Addr(replica)));
  auto [clustered, err] = redis.Clustered();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(clustered);
  std::vector<std::vector<std::string>> gets;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "{tag" + std::to_string(i) + "}:k";
    ASSERT_FALSE(redis.Command({"SET", key, "v" + std::to_string(i)}).err) << key;
    const int master = cluster.MasterOf(cluster.Slot(key));
    ASSERT_NE(master, 0);
    EXPECT_EQ(cluster.Command(master, {"GET", key}).value.str, "v" + std::to_string(i)) << key << " not on its master";
    gets.push_back({"GET", key});
  }
  // One pipeline whose keys belong to several masters. The replies must still come back in the
  // order of the commands, not grouped by node.
  auto got = redis.Pipeline(gets);
  ASSERT_FALSE(got.err) << got.err.Message();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(got.value.at(i).value.str, "v" + std::to_string(i));
  // Every master's run id, in slot order.
  std::string want;
  // Adds one id per range, which equals one per master only while each master holds a single
  // range.
  for (const auto& r : cluster.Ranges())
    want += (want.empty() ? "" : ",") + RunIdOf(cluster.Command(r.node, {"INFO", "server"}).value.str);
  EXPECT_EQ(redis.RunId().value, want);
}

// All keys share the tag {mv} and so one slot. The test first stops halfway, with keys 1 and 4 on
// the old master and 2 and 3 on the new one, and then finishes the move and repeats the same
// script calls.
TEST(RedisCluster, FollowsASlotThatMovesAndRunsAScriptWholeOrNotAtAll) {
  RedisClusterStack cluster;
  db::RedisCluster redis(At(cluster.Addr(1)));
  const int slot = cluster.Slot("{mv}");
  const int from = cluster.MasterOf(slot);
  int to = 0;
  for (const auto& r : cluster.Ranges())
    if (r.node != from) to = r.node;
  ASSERT_NE(from, 0);
  ASSERT_NE(to, 0);
  for (int i = 1; i <= 4; ++i)
    ASSERT_FALSE(redis.Command({"SET", "{mv}:" + std::to_string(i), "v" + std::to_string(i)}).err);
  // Appends to its first key, then reads ARGV[1].
  auto [sha, loadErr] =
      redis.Command({"SCRIPT", "LOAD", "redis.call('APPEND', KEYS[1], '+') return redis.call('GET', ARGV[1])"});
  ASSERT_FALSE(loadErr) << loadErr.Message();
  // The key's value wherever it is (the node it moves to answers only an ASKING client).
  auto value = [&](const std::string& key) {
    comm::RedisClient there(At(cluster.Addr(to)));
    // ASKING covers just the next command on the same connection, so both go in one pipeline.
    auto asked = there.Pipeline({{"ASKING"}, {"GET", key}});
    // The key is on one of the nodes and the other adds nothing, so joining the two gives its
    // value.
    return cluster.Command(from, {"GET", key}).value.str + (asked.err ? "" : asked.value.at(1).value.str);
  };

  cluster.BeginMove(slot, from, to);
  cluster.MoveKeys(from, to, {"{mv}:2", "{mv}:3"});
  EXPECT_EQ(redis.Command({"GET", "{mv}:1"}).value.str, "v1");
  EXPECT_EQ(redis.Command({"GET", "{mv}:2"}).value.str, "v2") << "ASK not followed";
  // Keys on both nodes: no answer, not a partial one.
  auto both = redis.Command({"MGET", "{mv}:1", "{mv}:2"});
  EXPECT_TRUE(both.err);
  struct Case {
    const char* name;
    std::string first, read;
  };
  const Case cases[] = {{"its first key still here, a key it reads gone", "{mv}:1", "{mv}:2"},
                        {"its first key gone, a key it reads still here", "{mv}:3", "{mv}:4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first key is declared; the key to read travels as an argument, so the server can't
    // see that it may be on the other node. Since the script appends before it reads, a run that
    // fails halfway would leave a "+" behind.
    auto r = redis.Command({"EVALSHA", sha.str, "1", c.first, c.read});
    EXPECT_TRUE(r.err) << "ran while the slot moved, read " << r.value.str;
    // substr(5) drops "{mv}:", so key "{mv}:1" is expected to hold "v1", without the "+".
    EXPECT_EQ(value(c.first), "v" + c.first.substr(5)) << "a part of the script ran";
  }

  // The remaining keys go first, because the old master won't hand over a slot that still has
  // keys.
  cluster.MoveKeys(from, to, cluster.KeysIn(from, slot));
  cluster.EndMove(slot, to);
  EXPECT_EQ(redis.Command({"GET", "{mv}:1"}).value.str, "v1") << "MOVED not followed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MIGRATE carries keys, not scripts, so the new master must know the script loaded earlier for
    // this call to work.
    auto r = redis.Command({"EVALSHA", sha.str, "1", c.first, c.read});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.str, "v" + c.read.substr(5));
    // Exactly one "+": the script ran now, and the refused attempts above left nothing.
    EXPECT_EQ(cluster.Command(to, {"GET", c.first}).value.str, "v" + c.first.substr(5) + "+");
  }
}

}  // namespace
