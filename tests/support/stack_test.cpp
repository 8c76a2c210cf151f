// The local stack answers: NATS (INFO line), Redis (PING through hiredis),
// FerretDB (TCP, then a ping through libmongoc). Also checks the helpers of
// servers.h and the restart verbs of scripts/stack on a private stack.
#include "tests/support/servers.h"

#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Connects to 127.0.0.1:port and returns the first line the server sends.
std::string FirstLine(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // A server that accepts but stays silent ends the read after 3 s instead of hanging the test.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  // Reading ends at the newline, at 65536 characters, or when read gives no byte (closed, failed
  // or timed out). What came until then is returned, so "" can mean no connection or no data. A
  // '\r' before the newline stays in the line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    char c;
    while (line.size() < 65536 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  }
  ::close(fd);
  return line;
}

bool NatsAnswers(int port) {
  std::string line = FirstLine(port);
  // rfind with position 0 can match only at the start, which makes it a prefix test that does not
  // search the rest.
  return line.rfind("INFO {", 0) == 0;
}

std::string RedisPing(const std::string& addr) {
  auto [host, port] = SplitHostPort(addr);
  timeval tv{3, 0};
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx(
      redisConnectWithTimeout(host.c_str(), port, tv), &redisFree);
  // hiredis reports a failed connection either as a null context, when it has no memory, or as a
  // context with err set; errstr can be read only in the second case.
  if (!ctx || ctx->err) return std::string("connect failed: ") + (ctx ? ctx->errstr : "no memory");
  auto* reply = static_cast<redisReply*>(redisCommand(ctx.get(), "PING"));
  if (reply == nullptr) return std::string("command failed: ") + ctx->errstr;
  // str is null for replies that carry no text, such as integers, and these give "". An error
  // reply gives its message, so it shows up in a comparison with "PONG".
  std::string out(reply->str ? reply->str : "", reply->str ? reply->len : 0);
  freeReplyObject(reply);
  return out;
}

// A ping through libmongoc; returns "" on success, the error otherwise.
std::string MongoPing(const std::string& uri) {
  // libmongoc wants mongoc_init before its other calls and only once; the static's initialiser
  // runs on the first call alone, even with several threads.
  static const bool initialised = [] {
    mongoc_init();
    return true;
  }();
  (void)initialised;
  bson_error_t error;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (u == nullptr) return error.message;
  // Without this a dead server would hold the test for libmongoc's default server selection time,
  // 30 s.
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
  mongoc_client_t* client = mongoc_client_new_from_uri(u);
  // The client keeps its own copy of the URI, so this one can go before the null check.
  mongoc_uri_destroy(u);
  if (client == nullptr) return "mongoc_client_new_from_uri failed";
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &error);
  bson_destroy(cmd);
  // libmongoc initialises reply on failure too, so it is destroyed whether or not the ping worked.
  bson_destroy(&reply);
  mongoc_client_destroy(client);
  return ok ? "" : error.message;
}

TEST(Stack, EnvironmentIsSet) {
  // Checks that the separate variables agree: the port inside each address must be the one
  // exported alone.
  EXPECT_EQ(StackNatsUrl(), "nats://127.0.0.1:" + std::to_string(StackNatsPort()));
  EXPECT_EQ(StackMongoUri(), "mongodb://127.0.0.1:" + std::to_string(StackMongoPort()) + "/");
  EXPECT_EQ(StackRedisAddr(), "127.0.0.1:" + std::to_string(StackRedisPort()));
  EXPECT_FALSE(StackDir().empty());
}

TEST(Stack, NatsSendsInfo) {
  std::string line = FirstLine(StackNatsPort());
  EXPECT_EQ(line.rfind("INFO {", 0), 0u) << "first line from NATS: " << line;
  // An answering NATS is not enough: the INFO line must also announce JetStream.
  EXPECT_NE(line.find("\"jetstream\":true"), std::string::npos) << line;
}

TEST(Stack, RedisAnswersPing) { EXPECT_EQ(RedisPing(StackRedisAddr()), "PONG"); }

TEST(Stack, FerretDbAcceptsAndAnswersPing) {
  ASSERT_TRUE(TcpReachable("127.0.0.1", StackMongoPort()));
  EXPECT_EQ(MongoPing(MongoUriWithDb(StackMongoUri(), UniqueName("stack_test"))), "");
}

TEST(Support, UniqueNamesDifferAndAreSafe) {
  std::set<std::string> names;
  // The calls may fall in the same microsecond and share pid and prefix, so it is the counter that
  // keeps the 100 names apart.
  for (int i = 0; i < 100; ++i) names.insert(UniqueName("a.b c/d$"));
  EXPECT_EQ(names.size(), 100u);
  for (const auto& n : names) {
    EXPECT_LE(n.size(), 63u);
    EXPECT_EQ(n.rfind("a_b_c_d_", 0), 0u) << n;
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos)
        << n;
  }
}

TEST(Support, SplitHostPortAndMongoUri) {
  EXPECT_EQ(SplitHostPort("127.0.0.1:6379"), std::make_pair(std::string("127.0.0.1"), 6379));
  EXPECT_EQ(SplitHostPort("host").second, 0);
  EXPECT_EQ(SplitHostPort("host:x").second, 0);
  EXPECT_EQ(MongoUriWithDb("mongodb://127.0.0.1:1/", "lib"),
            "mongodb://127.0.0.1:1/lib?connectTimeoutMS=3000");
}

// The verbs that reconnection tests use, on a stack of this test's own.
TEST(Support, PrivateStackRestartsOnTheSamePorts) {
  PrivateStack stack;
  const int nats = stack.NatsPort();
  const int mongo = stack.MongoPort();
  ASSERT_GT(nats, 0);
  // Asserted before the restart, so that a failure afterwards can be laid to the restart.
  ASSERT_TRUE(NatsAnswers(nats));
  ASSERT_EQ(stack.Run("restart-nats"), 0);
  // The port was read before the restart, so this holds only if the server came back on the same
  // one.
  EXPECT_TRUE(NatsAnswers(nats));

  ASSERT_EQ(MongoPing(MongoUriWithDb(stack.MongoUri(), "probe")), "");
  ASSERT_EQ(stack.Run("stop-mongo"), 0);
  // The ping above showed the server up, so an unreachable port now is the work of stop-mongo. On
  // loopback a closed port refuses at once, which is why 300 ms are enough.
  EXPECT_FALSE(TcpReachable("127.0.0.1", mongo, 300));
  ASSERT_EQ(stack.Run("start-mongo"), 0);
  EXPECT_EQ(MongoPing(MongoUriWithDb(stack.MongoUri(), "probe")), "");

  ASSERT_EQ(stack.Run("restart-redis"), 0);
  EXPECT_EQ(RedisPing(stack.RedisAddr()), "PONG");
}

// One document's round trip through libmongoc: inserted into db.c when
// `insert`, then the count of db.c; -1 on any failure.
int64_t MongoCount(const std::string& uri, bool insert) {
  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) return -1;
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "keep", "c");
  bson_t* doc = BCON_NEW("kept", BCON_BOOL(true));
  bson_t* all = bson_new();
  int64_t n = -1;
  // A failed insert skips the count and leaves n at -1, which is also what a failed count returns.
  // The empty filter `all` matches every document.
  if (!insert || mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error))
    n = mongoc_collection_count_documents(coll, all, nullptr, nullptr, nullptr, &error);
  bson_destroy(all);
  bson_destroy(doc);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return n;
}

// `stop DIR --keep` stops the servers and keeps their data, which the next
// `start DIR` serves again (what `scripts/run --keep` relies on); a plain
// `stop` removes it.
TEST(Support, StackStopKeepKeepsTheDataForTheNextStart) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorl-keep-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // The port file is read anew on each call, so the second start is free to listen on another port
  // than the first.
  auto uri = [&] {
    std::ifstream in(dir + "/mongo.port");
    std::string port;
    std::getline(in, port);
    return "mongodb://127.0.0.1:" + port + "/?serverSelectionTimeoutMS=5000";
  };
  ASSERT_EQ(RunStackCommand("start", dir, {"mongo"}), 0);
  EXPECT_EQ(MongoCount(uri(), true), 1);
  ASSERT_EQ(RunStackCommand("stop", dir, {"--keep"}), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/ferret"));
  EXPECT_NE(RunStackCommand("stop", dir, {"--kept"}), 0);  // an unknown option changes nothing
  ASSERT_EQ(RunStackCommand("start", dir, {"mongo"}), 0);
  // Nothing is inserted this time, so a count of 1 can only be the document from before the stop.
  EXPECT_EQ(MongoCount(uri(), false), 1);
  EXPECT_EQ(RunStackCommand("stop", dir), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
