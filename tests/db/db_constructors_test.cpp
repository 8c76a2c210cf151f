// NewMongoDB and NewRedisClient over a configuration responder on a NATS
// server of each case, so that the fixed configuration subjects answer only
// what the case serves.

#include <gtest/gtest.h>

#include <cstdlib>

#include "comm/nats.h"
#include "comm/redis_client.h"
#include "db/db.h"
#include "db/redis.h"
#include "db/repo/repo.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"
#include "tools/configer/configer.h"

namespace {

// A bus whose configuration service answers `values`.
struct Configured {
  // The replyers are added before the bus starts running, so the answers are in place by the time
  // a test body gets the object.
  explicit Configured(configer::Values values) {
    bus = Connect(server.Url());
    bus->AddReplyers(configer::MakeReplyers(std::make_shared<const configer::Values>(std::move(values))));
    StartRun(bus);
  }
  // Runs while the server still stands: members go only after this body, and in reverse order, so
  // the bus pointer is let go before the server.
  ~Configured() { bus->Quit(); }
  PrivateNats server;
  std::shared_ptr<comm::NatsBus> bus;
};

class DbConstructors : public ::testing::Test {
 protected:
  // Cleared so that values from the environment of the test run cannot take part in the result.
  void SetUp() override {
    unsetenv("MONGO");
    unsetenv("REDIS");
  }
  // The handle is process-wide. Without the reset, the null check after a failed NewMongoDB could
  // see the handle of an earlier test.
  void TearDown() override { db::SetMongoClient(nullptr); }
};

TEST_F(DbConstructors, NewMongoDBSetsTheServiceHandle) {
  std::string central = UniqueName("central");
  Configured conf({{"tree-mongo", MongoUriWithDb(StackMongoUri(), central)}});
  std::shared_ptr<db::MongoDB> mongo = db::NewMongoDB(*conf.bus);
  ASSERT_NE(mongo, nullptr);
  EXPECT_EQ(db::MongoClient(), mongo);
  EXPECT_EQ(mongo->Database.Name(), central);
  // Using the default database adds no entry to the cache.
  EXPECT_TRUE(mongo->Databases().empty());

  repo::RepoSession ctx{comm::Context::Make(), mongo};
  // The empty name stands for the default database, here the unique one, so the count below is
  // exactly 1.
  auto [id, err] = repo::RepoDbAddDoc(ctx, "", "database", repo::Map{{"name", "x"}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(repo::RepoDbCountDoc(ctx, "", "database").value, 1);

  auto client = mongo->Client->Pop();
  mongoc_database_t* d = mongoc_client_get_database(client.get(), central.c_str());
  mongoc_database_drop(d, nullptr);
  mongoc_database_destroy(d);
}

TEST_F(DbConstructors, NewMongoDBRaisesWhenStartUpCannotGoOn) {
  struct Case {
    const char* name;
    configer::Values values;
  } cases[] = {
      {"no such key", {{"other", "x"}}},
      {"no database name in the connection string", {{"tree-mongo", StackMongoUri()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and bus for each case, so no case can be answered by the values of the one
    // before.
    Configured conf(c.values);
    EXPECT_THROW(db::NewMongoDB(*conf.bus), comm::Exception);
    // A throw must leave the service handle unset.
    EXPECT_EQ(db::MongoClient(), nullptr);
  }
}

TEST_F(DbConstructors, NewRedisClientGivesNoClientForAMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    bool client;
  } cases[] = {
      {"address and database", StackRedisAddr() + "#0", true},
      {"no separator", StackRedisAddr(), false},
      {"database not a number", StackRedisAddr() + "#zero", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configured conf({{"redis", c.text}});
    std::shared_ptr<comm::RedisClient> client;
    // Unlike NewMongoDB, bad text here ends in a null pointer and not an exception. The pointer is
    // declared outside the macro so that the next line can read it.
    ASSERT_NO_THROW(client = db::NewRedisClient(*conf.bus));
    EXPECT_EQ(client != nullptr, c.client);
  }
}

}  // namespace
