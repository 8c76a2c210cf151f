// Classing the repository's errors: requests the server itself refuses are
// permanent, an unreachable server is transient; against the stack's MongoDB
// (VORL_MONGO_URI) and a port where nothing listens.

#include "db/failure.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <string>

#include "db/db.h"
#include "db/model/asset_count.h"
#include "db/repo/repo.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"

namespace {

std::shared_ptr<db::MongoDB> Handle(const std::string& uri_text, const std::string& central) {
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) throw std::runtime_error(error.message);
  mongoc_client_pool_t* raw = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  return std::make_shared<db::MongoDB>(std::make_shared<comm::MongoPool>(raw), central);
}

// One repository operation on database `db`; its error.
using Operation = std::function<comm::Error(const repo::RepoSession&, const std::string& db)>;

comm::Error Count(const repo::RepoSession& ctx, const std::string& db) {
  return repo::RepoDbCountDoc(ctx, db, "c").err;
}
comm::Error Insert(const repo::RepoSession& ctx, const std::string& db) {
  model::AssetCount snapshot;
  snapshot.DefId = "d";
  snapshot.CreateTime = comm::Time::Now();
  return repo::RepoDbAddDoc(ctx, db, "assetcount", snapshot).err;
}
comm::Error Find(const repo::RepoSession& ctx, const std::string& db) {
  repo::DocSearchOptions search{.Db = db, .CollectName = "database"};
  model::AssetCount out;
  return repo::RepoSeachDoc(ctx, search, out).err;
}

struct Case {
  const char* name;
  Operation op;
  // Characters the server refuses in a database name; the service's own
  // name check lets them through.
  const char* refused;
};

TEST(ClassifyFailure, TheServersOwnRefusalIsPermanentAnOutageTransient) {
  const std::string central = UniqueName("failure_central");
  auto stack = Handle(MongoUriWithDb(StackMongoUri(), central) + "&serverSelectionTimeoutMS=5000", central);
  // Nothing listens on port 1.
  auto gone = Handle("mongodb://127.0.0.1:1/" + central + "?serverSelectionTimeoutMS=300&connectTimeoutMS=300",
                     central);
  const Case cases[] = {
      {"count", Count, ":"}, {"insert", Insert, "*"}, {"find", Find, "?"}, {"count", Count, "|"},
      {"insert", Insert, "\""},
  };
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + c.refused);
    const std::string valid = UniqueName("failure_lib");
    made.push_back(valid);
    repo::RepoSession ctx{comm::Context::Make(), stack};
    EXPECT_FALSE(c.op(ctx, valid));

    comm::Error refused = c.op(ctx, "bad" + std::string(c.refused) + "name");
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused.From().has_value()) << refused.Message();
    EXPECT_EQ(db::ClassifyFailure(refused), db::Failure::kPermanent) << refused.Message();
    // Wrapping keeps the class.
    EXPECT_EQ(db::ClassifyFailure(refused.Wrap("context")), db::Failure::kPermanent);

    comm::Error down = c.op({comm::Context::Make(), gone}, valid);
    ASSERT_TRUE(down);
    EXPECT_EQ(db::ClassifyFailure(down), db::Failure::kTransient) << down.Message();
  }
  // Errors without the driver's numbers are transient.
  EXPECT_EQ(db::ClassifyFailure(comm::Error("repo: no database handle")), db::Failure::kTransient);
  EXPECT_EQ(db::ClassifyFailure(comm::Error("Invalid namespace", 73)), db::Failure::kTransient);
  made.push_back(central);
  DropMongoDatabases(*stack, made);
}

}  // namespace
