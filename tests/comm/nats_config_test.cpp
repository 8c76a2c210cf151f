#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "comm/nats.h"
#include "comm/nats_config.h"
#include "comm/nats_config_mongo.h"
#include "comm/nats_config_redis.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"
#include "tools/configer/configer.h"

namespace {

using namespace std::chrono_literals;

// A bus on a NATS server of its own, so that the fixed configuration
// subjects answer only what this test serves.
class NatsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MONGO");
    unsetenv("REDIS");
    bus = Connect(server.Url());
  }
  void TearDown() override { bus->Quit(); }
  void Serve(configer::Values values) {
    bus->AddReplyers(configer::MakeReplyers(std::make_shared<const configer::Values>(std::move(values))));
    StartRun(bus);
  }
  PrivateNats server;
  std::shared_ptr<comm::NatsBus> bus;
};

TEST_F(NatsConfig, FirstDurationOptionIsTheTimeout) {
  // Answers after three seconds: inside the default five, outside two.
  bus->AddReplyers({comm::MakeReplyer2<comm::ReqConfiger>("request.configer", [](natsMsg*, comm::ReqConfiger& r) {
    std::this_thread::sleep_for(3s);
    return comm::Result<comm::AnyValue>{"v-" + r.Name, {}};
  })});
  StartRun(bus, false);
  std::this_thread::sleep_for(300ms);

  auto [late, err] = bus->RequestConfig("k", 7, std::string("x"), 2s, 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(late, "");
  std::this_thread::sleep_for(1500ms);  // let the responder finish the first request

  auto [value, err2] = bus->RequestConfig("k", 7);
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(value, "v-k");
}

TEST_F(NatsConfig, ResultMustBeAJsonString) {
  struct Case {
    std::string result;
    std::string errorStart;  // of the failure's message
    bool fails = !errorStart.empty();
    int64_t errorNo = 200;
    std::string errorDesc = "";
  };
  std::vector<Case> cases = {
      {"abc", "invalid JSON"},
      {"5", "json: cannot unmarshal number"},
      {"\"ok\"", ""},
      // A failure is told by its number, whatever its text says.
      {"\"mongodb://x\"", "", true, 500},
      {"\"mongodb://x\"", "no such key", true, 400, "no such key"},
  };
  auto index = std::make_shared<std::atomic<size_t>>(0);
  bus->AddReplyers({comm::MakeReplyer<comm::ReqConfiger>(
      "request.configer.dev", [cases, index](natsMsg*, comm::ReqConfiger&) -> comm::AnyValue {
        const Case& c = cases[(*index)++];
        return comm::NatsResponse{c.errorNo, c.errorDesc, c.result};
      })});
  StartRun(bus, false);
  std::this_thread::sleep_for(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result + " " + std::to_string(c.errorNo));
    auto [value, err] = bus->RequestConfigDev("key");
    if (!c.fails) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(value, "ok");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.errorStart, 0), 0u) << err.Message();
      EXPECT_EQ(value, "");
    }
  }
}

TEST_F(NatsConfig, MongoFactoryDatabaseNames) {
  std::string base = StackMongoUri();  // mongodb://127.0.0.1:P/
  std::string hostPort = base.substr(0, base.size() - 1);
  struct Case {
    std::string dsn;
    std::string database;  // empty: rejected with the format error
  };
  std::vector<Case> cases = {
      {hostPort + "/lib?connectTimeoutMS=3000", "lib"},
      {hostPort + "/other?serverSelectionTimeoutMS=3000", "other"},
      {hostPort + "/lib", ""},
      {hostPort + "/lib?appname=x/y", ""},
      {hostPort + "/?connectTimeoutMS=3000", ""},
  };
  configer::Values values;
  for (size_t i = 0; i < cases.size(); ++i) values["m" + std::to_string(i)] = cases[i].dsn;
  Serve(values);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dsn);
    OutputCapture out;
    auto [db, err] = bus->NewMongoDBFromConfigDev("m" + std::to_string(i), 1s);
    EXPECT_EQ(out.Count("config mongodns =>  " + cases[i].dsn + "\n"), 1u);
    EXPECT_EQ(out.Count("env mongodns =>  " + cases[i].dsn + "\n"), 1u);
    EXPECT_EQ(out.Count("mongo-format database =>  " + cases[i].database + "\n"), 1u);
    if (cases[i].database.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "config is not format of mongodb://user:password@127.0.0.1:27017/comm?authSource=admin");
      EXPECT_EQ(db, nullptr);
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(db->Database, cases[i].database);
      auto coll = db->GetCollection("c");
      EXPECT_STREQ(mongoc_collection_get_name(coll.Raw()), "c");
    }
  }
}

TEST(MongoDatabaseName, Rules) {
  struct Case {
    std::string dsn, name;
  };
  for (const auto& c : std::vector<Case>{{"mongodb://u:p@h:1/lib?authSource=admin", "lib"},
                                          {"lib?x=1", "lib"},
                                          {"mongodb://h:1/lib", ""},
                                          {"mongodb://h:1/lib?x=/y", ""},
                                          {"mongodb://h:1/?x=1", ""},
                                          {"", ""}}) {
    EXPECT_EQ(comm::MongoDatabaseName(c.dsn), c.name) << c.dsn;
  }
}

TEST_F(NatsConfig, MongoFactoryRaisesOnConfigurationAndPingFailures) {
  Serve({{"nohost", "lib?x=1"}, {"down", "mongodb://bob:pa55@127.0.0.1:" + std::to_string(FreePort()) +
                                             "/lib?serverSelectionTimeoutMS=300&connectTimeoutMS=300"}});
  EXPECT_THROW(bus->NewMongoDBFromConfigDev("nohost"), comm::Exception);
  OutputCapture out;
  EXPECT_THROW(bus->NewMongoDBFromConfigDev("down"), comm::Exception);
  EXPECT_EQ(out.All().find("pa55"), std::string::npos);
  EXPECT_EQ(out.Count("config mongodns =>  mongodb://bob:***@"), 1u);
  EXPECT_EQ(out.Count("env mongodns =>  mongodb://bob:***@"), 1u);
}

TEST_F(NatsConfig, MongoEnvWinsOnlyWhenTheServiceAnswers) {
  std::string envDsn = MongoUriWithDb(StackMongoUri(), "fromenv");
  setenv("MONGO", envDsn.c_str(), 1);
  // No responder yet: the request's error, MONGO unused.
  OutputCapture silent;
  auto [none, err] = bus->NewMongoDBFromConfig("tree-mongo");
  ASSERT_TRUE(err);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(silent.Count("mongodns"), 0u);

  Serve({{"tree-mongo", MongoUriWithDb(StackMongoUri(), "fetched")}});
  OutputCapture out;
  auto [db, err2] = bus->NewMongoDBFromConfig("tree-mongo");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(db->Database, "fromenv");
  EXPECT_EQ(out.Count("config mongodns =>  " + envDsn + "\n"), 1u);
  EXPECT_EQ(out.Count("env mongodns =>  " + envDsn + "\n"), 1u);
}

TEST_F(NatsConfig, RedisFactoryFormats) {
  std::string addr = StackRedisAddr();
  struct Case {
    std::string text;
    std::string error;  // empty: a client
    int64_t db;
    std::string user, password;
    bool pings;
  };
  std::vector<Case> cases = {
      {addr + "#2", "", 2, "", "", true},
      {addr + "#3#someone", "", 3, "", "", true},
      {addr + "#0#someone#secret", "", 0, "someone", "secret", false},
      {addr + "#0#someone#secret#extra", "", 0, "", "", true},
      {addr, "无效redis地址 需要127.0.0.1:6379#0#username#password当前 " + addr, 0, "", "", false},
      {addr + "#one", "非法redis数据库 id", 0, "", "", false},
      {"redis://u:topsecret@" + addr, "无效redis地址 需要127.0.0.1:6379#0#username#password当前 redis://u:***@" + addr, 0,
       "", "", false},
      {"127.0.0.1:" + std::to_string(FreePort()) + "#-1", "", -1, "", "", false},
  };
  configer::Values values;
  for (size_t i = 0; i < cases.size(); ++i) values["r" + std::to_string(i)] = cases[i].text;
  Serve(values);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    OutputCapture out;
    auto [client, err] = bus->NewRedisFromConfigDev("r" + std::to_string(i), 1s);
    EXPECT_EQ(out.All().find("secret#"), std::string::npos);
    EXPECT_EQ(out.Count("env rediscnf =>  \n"), 1u);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(client->Addr(), c.text.substr(0, c.text.find('#')));
    EXPECT_EQ(client->DB(), c.db);
    EXPECT_EQ(client->Username(), c.user);
    EXPECT_EQ(client->Password(), c.password);
    EXPECT_EQ(out.Count("redis-format addr =>  " + client->Addr() + "\n"), 1u);
    EXPECT_EQ(static_cast<bool>(client->Ping()), !c.pings);
  }
}

TEST_F(NatsConfig, RedisFactoryMasksThePasswordAndHonoursREDIS) {
  std::string addr = StackRedisAddr();
  setenv("REDIS", (addr + "#0#u#hush").c_str(), 1);
  OutputCapture silent;
  EXPECT_THROW(bus->NewRedisFromConfig("redis"), comm::Exception);
  EXPECT_EQ(silent.Count("rediscnf"), 0u);

  Serve({{"redis", addr + "#5"}});
  OutputCapture out;
  auto [client, err] = bus->NewRedisFromConfig("redis");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(client->Password(), "hush");
  EXPECT_EQ(out.Count("config rediscnf =>  " + addr + "#0#u#***\n"), 1u);
  EXPECT_EQ(out.Count("env rediscnf =>  " + addr + "#0#u#***\n"), 1u);
  EXPECT_EQ(out.All().find("hush"), std::string::npos);
}

TEST(RedisClient, CommandsAgainstTheServer) {
  comm::RedisClient client({StackRedisAddr(), 1, "", ""});
  std::string key = UniqueName("k");
  auto [set, err] = client.Command({"SET", key, std::string("v\0x", 3)});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(set.kind, comm::RedisReply::Kind::Status);
  auto [get, err2] = client.Command({"GET", key});
  ASSERT_FALSE(err2);
  EXPECT_EQ(get.str, std::string("v\0x", 3));
  comm::RedisClient db0({StackRedisAddr(), 0, "", ""});
  EXPECT_EQ(db0.Command({"GET", key}).value.kind, comm::RedisReply::Kind::Nil);
  EXPECT_TRUE(client.Command({"NOSUCHCOMMAND"}).err);
  EXPECT_FALSE(client.Ping());  // still usable after an error reply
}

}  // namespace
