// The "createTime" index of each library's snapshot collection, against the
// MongoDB of the stack (VORL_MONGO_URI).

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/bson.h"
#include "comm/output.h"
#include "db/db.h"
#include "db/model/asset_count.h"
#include "db/repo/repo.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"

namespace {

// The caller gets a pool or an exception with the driver's reason. The option is joined with "&",
// so the text from MongoUriWithDb must already have a query part.
std::shared_ptr<comm::MongoPool> NewPool(const std::string& central) {
  mongoc_init();
  std::string text = MongoUriWithDb(StackMongoUri(), central) + "&serverSelectionTimeoutMS=5000";
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (!uri) throw std::runtime_error(error.message);
  mongoc_client_pool_t* raw = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  // Has to be set before the first client is popped. Version 2 gives errors from the server a
  // domain of their own.
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  return std::make_shared<comm::MongoPool>(raw);
}

// The index names of db.coll as the server lists them.
std::set<std::string> IndexNames(const db::MongoDB& mongo, const std::string& dbname, const std::string& coll) {
  // Opened straight on the client pool and not through GetDbCollection, so looking at the indexes
  // is not itself a use of the handle.
  auto lease = db::Collection(mongo.Client, dbname, coll).Open();
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(lease.Raw(), nullptr);
  std::set<std::string> names;
  const bson_t* doc = nullptr;
  // The document belongs to the cursor and is valid only until the next step, so the name is
  // copied into the set. A collection that does not exist yields an empty set.
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name")) names.insert(bson_iter_utf8(&it, nullptr));
  }
  mongoc_cursor_destroy(cursor);
  return names;
}

// The printed lines that mention the index.
class IndexLines {
 public:
  // The listener may be called as soon as it is added, so the mutex and the list must exist by
  // then. Members are built in the order of declaration, hence id_ comes last.
  IndexLines()
      : id_(comm::AddOutputListener([this](std::string_view text) {
          if (text.find("index createTime") == std::string_view::npos) return;
          std::lock_guard lock(mu_);
          lines_.emplace_back(text);
        })) {}
  ~IndexLines() { comm::RemoveOutputListener(id_); }
  std::vector<std::string> Lines() {
    // Gives back a copy made under the lock, as printing may happen on another thread.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  int id_;
};

class CreateTimeIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    central_ = UniqueName("central");
    lib_ = UniqueName("lib");
    pool_ = NewPool(central_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp threw, and then the pool is null.
    if (pool_) DropMongoDatabases(db::MongoDB(pool_, central_), {central_, lib_});
  }
  // Each call makes a new handle over the shared pool, so nothing an earlier handle remembers
  // carries over. Two calls thus act as two instances of the service.
  std::shared_ptr<db::MongoDB> Handle(bool index) {
    return std::make_shared<db::MongoDB>(pool_, central_, db::MongoOptions{.CreateTimeIndex = index});
  }

  std::string central_, lib_;
  std::shared_ptr<comm::MongoPool> pool_;
};

// The first operations the service sends to a snapshot collection.
struct FirstUse {
  const char* name;
  std::function<comm::Error(const repo::RepoSession&, const std::string& lib)> run;
};

// Order and names matter: a test below picks the find by its position, 1, and skips the insert by
// its name.
const FirstUse kFirstUses[] = {
    {"insert",
     [](const repo::RepoSession& ctx, const std::string& lib) {
       model::AssetCount snap{.DefId = "d", .Count = 1, .CreateTime = comm::Time::Now()};
       return repo::RepoDbAddDoc(ctx, lib, "assetcount", snap).err;
     }},
    {"find",
     [](const repo::RepoSession& ctx, const std::string& lib) {
       std::vector<model::AssetCount> out;
       return repo::RepoDocsSearch(ctx, {.Db = lib, .CollectName = "assetcount"}, out);
     }},
    {"count", [](const repo::RepoSession& ctx, const std::string& lib) {
       return repo::RepoDbCountDoc(ctx, lib, "assetcount").err;
     }},
};

// A snapshot written straight through the driver, so that only the
// operation under test goes through the handle.
void StoreOne(const db::MongoDB& mongo, const std::string& lib) {
  auto lease = db::Collection(mongo.Client, lib, "assetcount").Open();
  model::AssetCount snap{.DefId = "d", .Count = 1, .CreateTime = comm::Time::Now()};
  bson_error_t error;
  // ASSERT_TRUE returns from the function it stands in, which therefore must return void. It ends
  // StoreOne, not the calling test.
  ASSERT_TRUE(mongoc_collection_insert_one(lease.Raw(), comm::ToBson(snap).get(), nullptr, nullptr, &error))
      << error.message;
}

TEST_F(CreateTimeIndex, MadeOnFirstUseUnlessTurnedOff) {
  for (bool on : {true, false}) {
    for (const FirstUse& use : kFirstUses) {
      SCOPED_TRACE(std::string(use.name) + (on ? " on" : " off"));
      // A new library and handle for each of the six combinations, so every operation really is
      // the first use.
      std::string lib = UniqueName("lib");
      auto mongo = Handle(on);
      StoreOne(*mongo, lib);
      // The baseline: the direct insert made the collection with its built-in index only, so a
      // later "createTime_1" comes from the operation under test.
      EXPECT_EQ(IndexNames(*mongo, lib, "assetcount"), (std::set<std::string>{"_id_"}));
      ASSERT_FALSE(use.run({comm::Context::Make(), mongo}, lib));
      std::set<std::string> want = {"_id_"};
      if (on) want.insert("createTime_1");
      EXPECT_EQ(IndexNames(*mongo, lib, "assetcount"), want);
      // TearDown knows only central_ and lib_, so this database is dropped here.
      DropMongoDatabases(*mongo, {lib});
    }
  }
}

TEST_F(CreateTimeIndex, ReadsOfAMissingCollectionMakeNothing) {
  auto mongo = Handle(true);
  repo::RepoSession ctx{comm::Context::Make(), mongo};
  for (const FirstUse& use : kFirstUses) {
    // An insert would create the collection, and this test needs it missing.
    if (std::string(use.name) == "insert") continue;
    SCOPED_TRACE(use.name);
    ASSERT_FALSE(use.run(ctx, lib_));
    // Not even "_id_" may show. Creating an index on a missing collection would create the
    // collection too, so a plain read would leave one behind.
    EXPECT_EQ(IndexNames(*mongo, lib_, "assetcount"), std::set<std::string>{});
  }
  // Once documents are there, the next read makes the index.
  StoreOne(*mongo, lib_);
  // The same handle as before: having found no collection earlier must not count as having made
  // the index.
  ASSERT_FALSE(kFirstUses[1].run(ctx, lib_));
  EXPECT_EQ(IndexNames(*mongo, lib_, "assetcount"), (std::set<std::string>{"_id_", "createTime_1"}));
}

// Two near misses: the right database with another collection, then the right collection name in
// the default database.
TEST_F(CreateTimeIndex, OnlyTheSnapshotCollectionOfLibraries) {
  auto mongo = Handle(true);
  repo::RepoSession ctx{comm::Context::Make(), mongo};
  model::AssetCount snap{.DefId = "d", .Count = 1, .CreateTime = comm::Time::Now()};
  ASSERT_FALSE(repo::RepoDbAddDoc(ctx, lib_, "meshes", snap).err);
  ASSERT_FALSE(repo::RepoDbAddDoc(ctx, "", "assetcount", snap).err);  // the default database
  EXPECT_EQ(IndexNames(*mongo, lib_, "meshes"), (std::set<std::string>{"_id_"}));
  EXPECT_EQ(IndexNames(*mongo, central_, "assetcount"), (std::set<std::string>{"_id_"}));
}

TEST_F(CreateTimeIndex, ASecondInstanceFindsItMadeAndGoesOn) {
  // Listens before the first handle exists, so lines from both instances would be caught.
  IndexLines lines;
  for (int instance = 0; instance < 2; ++instance) {
    SCOPED_TRACE(instance);
    auto mongo = Handle(true);
    repo::RepoSession ctx{comm::Context::Make(), mongo};
    model::AssetCount snap{.DefId = "d", .Count = instance, .CreateTime = comm::Time::Now()};
    ASSERT_FALSE(repo::RepoDbAddDoc(ctx, lib_, "assetcount", snap).err);
    EXPECT_EQ(IndexNames(*mongo, lib_, "assetcount"), (std::set<std::string>{"_id_", "createTime_1"}));
  }
  // Finding the index already there is no failure, so the second instance prints nothing about it.
  EXPECT_TRUE(lines.Lines().empty());
}

TEST_F(CreateTimeIndex, RefusalIsPrintedOnceAndChangesNothingElse) {
  auto mongo = Handle(true);
  {
    // An index of that name over another key: the server refuses ours.
    auto lease = db::Collection(mongo->Client, lib_, "assetcount").Open();
    // Builds {createIndexes: "assetcount", indexes: [{key: {count: 1}, name: "createTime_1"}]}.
    // Each nested part must be ended, innermost first, before its parent is written to again or
    // the command is sent.
    comm::BsonPtr cmd = comm::NewBson();
    BSON_APPEND_UTF8(cmd.get(), "createIndexes", "assetcount");
    bson_t indexes, index, key;
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
    BSON_APPEND_INT32(&key, "count", 1);
    bson_append_document_end(&index, &key);
    BSON_APPEND_UTF8(&index, "name", "createTime_1");
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(cmd.get(), &indexes);
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_write_command_with_opts(lease.Raw(), cmd.get(), nullptr, nullptr, &error))
        << error.message;
  }
  IndexLines lines;
  repo::RepoSession ctx{comm::Context::Make(), mongo};
  // Three rounds of an insert and a search on one handle make six chances to print the refusal,
  // and one line is expected. The search finds i + 1 documents, so 3 in the last round.
  for (int i = 0; i < 3; ++i) {
    model::AssetCount snap{.DefId = "d", .Count = i + 1, .CreateTime = comm::Time::Now()};
    ASSERT_FALSE(repo::RepoDbAddDoc(ctx, lib_, "assetcount", snap).err);
    std::vector<model::AssetCount> out;
    ASSERT_FALSE(repo::RepoDocsSearch(ctx, {.Db = lib_, .CollectName = "assetcount"}, out));
    EXPECT_EQ(out.size(), static_cast<size_t>(i + 1));
  }
  auto printed = lines.Lines();
  ASSERT_EQ(printed.size(), 1u);
  // rfind from position 0 gives 0 only when the line starts with this text. What follows it is
  // left open.
  EXPECT_EQ(printed[0].rfind("mongo index createTime of " + lib_ + ".assetcount not created: ", 0), 0u) << printed[0];
  // The name listed is that of the index over "count" made above, which stays in place.
  EXPECT_EQ(IndexNames(*mongo, lib_, "assetcount"), (std::set<std::string>{"_id_", "createTime_1"}));
}

}  // namespace
