// Fresh shared counts and the store, against the MongoDB of the stack
// (VORL_MONGO_URI). The counts are real counts of real collections; the
// tests only watch when each one begins.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/bson.h"
#include "comm/literal.h"
#include "comm/nats_config_mongo.h"
#include "comm/output.h"
#include "db/shared_counts.h"
#include "db/store.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"

namespace comm {
// Times in failure messages as text.
void PrintTo(const Time& t, std::ostream* os) { *os << t.FormatRFC3339Nano(); }
}  // namespace comm

namespace {

using namespace std::chrono_literals;

class FreshCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    central_ = UniqueName("counts_central");
    lib_ = UniqueName("counts_lib");
    auto [record, err] = comm::createMongo(MongoUriWithDb(StackMongoUri(), central_));
    ASSERT_FALSE(err) << err.Message();
    mongo_ = std::make_shared<db::MongoDB>(*record);
  }
  void TearDown() override {
    if (mongo_) DropMongoDatabases(*mongo_, {central_, lib_});
  }

  void AddDocs(const std::string& collection, int n) {
    ASSERT_EQ(AddDocsInBulk(*mongo_, lib_, collection, n), "");
  }

  // A real count of the library's collection that reports when its query
  // begins, and how many ran at once.
  db::SharedCounts::CountFn Watched() {
    return [this](const std::string& db, const std::string& collection) {
      int now = ++running_;
      {
        std::lock_guard lock(mu_);
        maxRunning_ = std::max(maxRunning_, now);
        maxPerCollection_[collection] = std::max(maxPerCollection_[collection], ++perCollection_[collection]);
        ++made_[collection];
        began_.push_back(collection);
        beganAt_.push_back(comm::Time::Now());
      }
      auto result = repo::RepoDbCountDoc(repo::RepoSession{nullptr, mongo_}, db, collection);
      {
        std::lock_guard lock(mu_);
        --perCollection_[collection];
      }
      --running_;
      return result;
    };
  }
  bool WaitBegun(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (began_.size() >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int Made(const std::string& collection) {
    std::lock_guard lock(mu_);
    return made_[collection];
  }

  std::string central_, lib_;
  std::shared_ptr<db::MongoDB> mongo_;
  std::atomic<int> running_{0};
  std::mutex mu_;
  int maxRunning_ = 0;
  std::map<std::string, int> perCollection_, maxPerCollection_, made_;
  std::vector<std::string> began_;
  std::vector<comm::Time> beganAt_;  // when each query was sent
};

// A caller that comes while a count runs is answered by the next count,
// which sees what was added meanwhile; callers that come together share it.
// Each count tells when it began: after every call it answers, before its
// query was sent.
TEST_F(FreshCounts, ACountThatBeganBeforeTheCallNeverAnswersIt) {
  constexpr int kDocs = 20000;  // a count that takes a while
  AddDocs("big", kDocs);
  db::SharedCounts counts(Watched(), {.Parallel = 4});
  db::CountTicket first = counts.Count(lib_, "big");
  ASSERT_TRUE(WaitBegun(1));
  AddDocs("big", 1);
  db::CountTicket second = counts.Count(lib_, "big");
  std::this_thread::sleep_for(2ms);
  const comm::Time beforeThird = comm::Time::Now();
  db::CountTicket third = counts.Count(lib_, "big");
  EXPECT_FALSE(first.SameRound(second));
  EXPECT_TRUE(second.SameRound(third));

  auto [a, aErr] = first.Wait(nullptr);
  auto [b, bErr] = second.Wait(nullptr);
  auto [c, cErr] = third.Wait(nullptr);
  ASSERT_FALSE(aErr || bErr || cErr);
  // The first query may or may not see the document added after it was sent.
  EXPECT_TRUE(a == kDocs || a == kDocs + 1) << a;
  EXPECT_EQ(b, kDocs + 1);
  EXPECT_EQ(c, kDocs + 1);
  EXPECT_EQ(Made("big"), 2);
  std::lock_guard lock(mu_);
  ASSERT_EQ(beganAt_.size(), 2u);
  EXPECT_LE(first.Began(), beganAt_[0]);
  EXPECT_GE(second.Began(), beforeThird);
  EXPECT_LE(second.Began(), beganAt_[1]);
  EXPECT_EQ(second.Began(), third.Began());
  EXPECT_TRUE(db::CountTicket::Failed(comm::Error("x")).Began().IsZero());
}

// Many callers of a few collections: per collection never two counts at
// once, at most the bound over all, and far fewer counts than callers;
// every answer is a count the collection really had.
TEST_F(FreshCounts, OneCountPerCollectionAtATimeWithinTheBound) {
  const std::vector<std::string> collections = {"c0", "c1", "c2", "c3", "c4", "c5"};
  for (size_t i = 0; i < collections.size(); ++i) AddDocs(collections[i], 2000 + static_cast<int>(i));
  db::SharedCounts counts(Watched(), {.Parallel = 3});
  constexpr int kCallers = 24, kRounds = 10;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        size_t k = static_cast<size_t>(t + r) % collections.size();
        auto [n, err] = counts.Count(lib_, collections[k]).Wait(nullptr);
        if (err || n != 2000 + static_cast<int64_t>(k)) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard lock(mu_);
  EXPECT_LE(maxRunning_, 3);
  EXPECT_GE(maxRunning_, 2) << "counts of different collections ran one after another";
  int made = 0;
  for (const auto& c : collections) {
    EXPECT_EQ(maxPerCollection_[c], 1) << c;
    made += made_[c];
  }
  EXPECT_LT(made, kCallers * kRounds);
}

// Sharing off: every caller has a count of its own.
TEST_F(FreshCounts, WithoutSharingEveryCallerHasItsOwnCount) {
  AddDocs("items", 500);
  db::SharedCounts counts(Watched(), {.Parallel = 2, .Share = false});
  std::vector<db::CountTicket> tickets;
  for (int i = 0; i < 6; ++i) tickets.push_back(counts.Count(lib_, "items"));
  for (auto& t : tickets) {
    auto [n, err] = t.Wait(nullptr);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 500);
  }
  for (size_t i = 1; i < tickets.size(); ++i) EXPECT_FALSE(tickets[0].SameRound(tickets[i]));
  EXPECT_EQ(Made("items"), 6);
}

// A count nobody waits for any more is not made; a cancelled wait ends at
// once while the count goes on for the others.
TEST_F(FreshCounts, AbandonedCountsAreSkippedAndCancelledWaitsEnd) {
  AddDocs("slow", 20000);
  AddDocs("dropped", 10);
  db::SharedCounts counts(Watched(), {.Parallel = 1});
  db::CountTicket slow = counts.Count(lib_, "slow");
  ASSERT_TRUE(WaitBegun(1));
  {
    db::CountTicket dropped = counts.Count(lib_, "dropped");  // queued behind the slow one
  }
  db::CountTicket kept = counts.Count(lib_, "slow");  // waits for the next count of "slow"
  auto ctx = comm::Context::Make();
  ctx->Cancel();
  auto [n, err] = kept.Wait(ctx);
  EXPECT_EQ(err, comm::Error("context canceled"));
  // A wait past its deadline ends there; one whose parent is cancelled at once.
  auto [d, dErr] = kept.Wait(comm::Context::WithDeadline(comm::Context::Make(), std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(dErr, comm::Error("context deadline exceeded"));
  auto [p, pErr] = kept.Wait(comm::Context::WithDeadline(ctx, std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(pErr, comm::Error("context canceled"));
  auto [s, sErr] = slow.Wait(nullptr);
  EXPECT_FALSE(sErr);
  EXPECT_EQ(s, 20000);
  auto [k, kErr] = kept.Wait(nullptr);
  EXPECT_FALSE(kErr);
  EXPECT_EQ(k, 20000);
  EXPECT_EQ(Made("dropped"), 0);
  EXPECT_EQ(Made("slow"), 2);
}

// A failed count answers each of its callers with the server's message.
TEST_F(FreshCounts, AFailedCountAnswersEveryCallerWithItsError) {
  db::SharedCounts counts(Watched(), {.Parallel = 2});
  db::CountTicket a = counts.Count(lib_, "bad$name");
  db::CountTicket b = counts.Count(lib_, "bad$name");
  auto [n, err] = a.Wait(nullptr);
  auto [m, err2] = b.Wait(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bad$name"), std::string::npos) << err.Message();
  EXPECT_EQ(err, err2);
}

TEST(LibraryNames, OnlyNamesThatAreDatabaseNamesAreUsed) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"lib_1", true},
      {"", true},  // the default database
      {std::string(63, 'x'), true},
      {"Lib-2", true},
      {std::string(64, 'x'), false},
      {"admin", false},
      {"local", false},
      {"config", false},
      {"a$b", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\"b", false},
      {std::string("probeX\0admin", 12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(comm::QuoteString(c.name));
    comm::Error err = db::CheckLibraryName(c.name);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.Message(), "invalid library database name " + comm::QuoteString(c.name));
    }
  }
}

// Libraries looked up together read as each one's own lookup reads it;
// ids that find nothing are absent, and a document that does not decode
// keeps its error without failing the others.
TEST_F(FreshCounts, LibrariesFoundTogetherReadAsOneByOne) {
  db::Store store(mongo_, {.Parallel = 1});
  std::vector<comm::ObjectId> stored;
  for (int i = 0; i < 3; ++i) {
    model::Database library{.Id = comm::ObjectId::Generate(), .UserId = "u", .Name = lib_ + std::to_string(i),
                            .Assets = std::vector<model::DbAsset>{{.Id = "def" + std::to_string(i), .Collection = "c"}}};
    auto [id, err] = store.AddLibrary(library);
    ASSERT_FALSE(err) << err.Message();
    stored.push_back(library.Id);
  }
  const comm::ObjectId malformed = comm::ObjectId::Generate();
  auto [id, addErr] = repo::RepoDbAddDoc(repo::RepoSession{nullptr, mongo_}, "", "database",
                                         repo::Map{{"_id", malformed}, {"name", "m"}, {"assets", "not a list"}});
  ASSERT_FALSE(addErr) << addErr.Message();
  std::vector<comm::ObjectId> asked = {stored[2], comm::ObjectId::Generate(), stored[0], malformed, {}, stored[1]};

  db::Store::Libraries found;
  ASSERT_FALSE(store.FindLibraries(nullptr, asked, found));
  EXPECT_EQ(found.size(), 4u);
  for (const comm::ObjectId& want : asked) {
    SCOPED_TRACE(want.Hex());
    model::Database one;
    auto [ok, err] = store.FindLibrary(nullptr, want.Hex(), one);
    auto it = found.find(want);
    ASSERT_EQ(it != found.end(), ok || err);
    if (it == found.end()) continue;
    EXPECT_EQ(comm::Literal(it->second.record), comm::Literal(one));
    EXPECT_EQ(bool(it->second.err), bool(err));
  }
  EXPECT_TRUE(found[malformed].err);

  found[stored[0]] = {};
  EXPECT_FALSE(store.FindLibraries(nullptr, {}, found));
  EXPECT_TRUE(found.empty());
}

TEST(CollectionNames, OnlyNamesThatAreCollectionNamesAreCounted) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"meshes", true},
      {"a.b", true},
      {"systems.x", true},
      {"my.system.users", true},
      {"System.users", true},
      // Refused by the server itself, with its own message.
      {"a$b", true},
      {std::string(300, 'x'), true},
      {std::string("c\0x", 3), false},
      {std::string("\0", 1), false},
      {std::string("x\0", 2), false},
      {"system.users", false},
      {"system.", false},
      {"system.views", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(comm::QuoteString(c.name));
    comm::Error err = db::CheckCollectionName(c.name);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.Message(), "invalid collection name " + comm::QuoteString(c.name));
    }
  }
}

// Snapshots stored together come back in the window with their ids; a
// refused library name stores and reads nothing.
TEST_F(FreshCounts, StoreKeepsSnapshotsTogetherAndRefusesBadNames) {
  db::Store store(mongo_, {.Parallel = 1});
  const comm::Time t0 = comm::Time::Now().TruncateToMillis();
  std::vector<model::AssetCount> snapshots;
  for (int i = 0; i < 5; ++i)
    snapshots.push_back({.DefId = "d" + std::to_string(i), .Count = i, .CreateTime = t0.Add(std::chrono::seconds(i))});
  db::Store::Stored stored = store.AddSnapshots(lib_, snapshots);
  ASSERT_FALSE(stored.err) << stored.err.Message();
  ASSERT_EQ(stored.ids.size(), 5u);
  for (const auto& id : stored.ids) EXPECT_EQ(id.size(), 24u);

  std::vector<std::string> seen;
  comm::Error err = store.EachSnapshot(nullptr, lib_, t0.Add(1s), t0.Add(3s), [&](const bson_t* doc) {
    model::AssetCount s;
    if (comm::Error e = comm::BsonRead(doc, s)) return e;
    seen.push_back(s.DefId + "=" + std::to_string(s.Count));
    return comm::Error();
  });
  EXPECT_FALSE(err);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d1=1", "d2=2", "d3=3"}));

  db::Store::Stored refused = store.AddSnapshots("admin", snapshots);
  EXPECT_EQ(refused.err, comm::Error("invalid library database name \"admin\""));
  EXPECT_EQ(refused.ids, std::vector<std::string>(5));
  auto [n, countErr] = store.Count("admin", "assetcount").Wait(nullptr);
  EXPECT_EQ(countErr, comm::Error("invalid library database name \"admin\""));
  // A collection name that holds NUL is refused, not counted as its prefix.
  AddDocs("c", 2);
  auto [m, nulErr] = store.Count(lib_, std::string("c\0x", 3)).Wait(nullptr);
  EXPECT_EQ(nulErr, comm::Error("invalid collection name \"c\\x00x\""));
  EXPECT_EQ(m, 0);
}

}  // namespace
