// The database handle and its cache. Handles send nothing to the server, so
// no server is needed.

#include "db/db.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "comm/bson.h"
#include "db/repo/repo.h"

namespace {

// A pool connects to nothing when it is built, so the dead address does no harm. The pool keeps
// its own copy of the URI, which is why the URI can be destroyed right after. The short selection
// timeout bounds the wait should an operation ever try to send.
std::shared_ptr<db::MongoDB> OfflineHandle() {
  mongoc_init();
  mongoc_uri_t* uri = mongoc_uri_new("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200");
  auto pool = std::make_shared<comm::MongoPool>(mongoc_client_pool_new(uri));
  mongoc_uri_destroy(uri);
  return std::make_shared<db::MongoDB>(pool, "central");
}

TEST(DbHandle, EmptyDatabaseNameMeansTheDefaultAndCachesNothing) {
  auto mongo = OfflineHandle();
  db::Collection c = mongo->GetDbCollection("", "database");
  EXPECT_EQ(c.DbName(), "central");
  EXPECT_EQ(c.Name(), "database");
  EXPECT_TRUE(mongo->Databases().empty());

  db::Collection lib = mongo->GetDbCollection("lib1", "assetcount");
  EXPECT_EQ(lib.DbName(), "lib1");
  EXPECT_EQ(lib.Name(), "assetcount");
  // Only "lib1" counts; the earlier lookup of the default database left no entry.
  EXPECT_EQ(mongo->Databases().size(), 1u);
}

TEST(DbHandle, SameNameGivesTheCachedHandle) {
  auto mongo = OfflineHandle();
  auto a = mongo->GetOrCreateDatabase("lib1");
  auto b = mongo->GetOrCreateDatabase("lib1");
  // Compares pointers, so this asks for the very same object and not one with an equal name.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, mongo->GetOrCreateDatabase("lib2"));
  EXPECT_EQ(mongo->Databases().size(), 2u);
}

TEST(DbHandle, ConcurrentCallsLeaveOneEntryPerName) {
  auto mongo = OfflineHandle();
  constexpr int kThreads = 16, kNames = 8, kRounds = 200;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::shared_ptr<const db::DbHandle>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads whose numbers differ by 8 ask for the same name in the same round: in round 0,
        // threads 0 and 8 both want "lib0". That makes them race to create an entry.
        std::string name = "lib" + std::to_string((i + t) % kNames);
        if (i % 2) {
          seen[t].push_back(mongo->GetOrCreateDatabase(name));
        } else {
          // Called only for its effect on the cache, so both ways of filling it compete.
          mongo->GetDbCollection(name, "assetcount");
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  auto cache = mongo->Databases();
  ASSERT_EQ(cache.size(), static_cast<size_t>(kNames));
  for (const auto& per_thread : seen)
    for (const auto& h : per_thread) {
      ASSERT_TRUE(cache.count(h->Name()));
      // Each handle given out during the race must be the one that stayed in the cache. A thread
      // that lost the race and kept its own object would fail here.
      EXPECT_EQ(cache.at(h->Name()), h) << h->Name();
    }
}

TEST(DbHandle, MongoClientIsSetAndRead) {
  auto mongo = OfflineHandle();
  db::SetMongoClient(mongo);
  EXPECT_EQ(db::MongoClient(), mongo);
  // Also keeps the process-wide handle from reaching later tests.
  db::SetMongoClient(nullptr);
  EXPECT_EQ(db::MongoClient(), nullptr);
}

TEST(RepoSession, MissingHandleOrCancelledContextFailsWithoutSending) {
  auto cancelled = comm::Context::Make();
  // Cancelled before any operation starts, so each call meets a context that is already over.
  cancelled->Cancel();
  struct Case {
    const char* name;
    repo::RepoSession ctx;
  } cases[] = {
      {"no handle", {comm::Context::Make(), nullptr}},
      {"cancelled", {cancelled, OfflineHandle()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(repo::RepoDbCountDoc(c.ctx, "lib", "c").err);
    EXPECT_TRUE(repo::RepoDbAddDoc(c.ctx, "lib", "c", repo::Map{{"a", 1}}).err);
    repo::Map found;
    EXPECT_TRUE(repo::RepoSeachDoc(c.ctx, {.CollectName = "c"}, found).err);
    std::vector<repo::Map> out;
    EXPECT_TRUE(repo::RepoDocsSearch(c.ctx, {.CollectName = "c"}, out));
  }
}

}  // namespace
