// One intake lane on its own, through its hooks, over a fake store whose
// lookups, counts and inserts can be held back.

#include "bus/intake_lane.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/asset_action.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using comm::ObjectId;

// A gate a fake call waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeStore : public bus::IntakeStore {
 public:
  bool SharesCounts() const override { return true; }

  comm::Error FindLibraries(const std::vector<ObjectId>& ids, db::Store::Libraries& found) override {
    {
      std::lock_guard lock(mu);
      finds.push_back(ids);
    }
    if (beforeFind) beforeFind(ids);
    found.clear();
    if (failFinds > 0) {
      --failFinds;
      return comm::Error("server selection timeout");
    }
    std::lock_guard lock(mu);
    for (const ObjectId& id : ids) {
      if (auto it = libraries.find(id); it != libraries.end()) found[id].record = it->second;
      if (auto it = lookupErrs.find(id); it != lookupErrs.end()) found[id].err = it->second;
    }
    return {};
  }
  db::CountTicket Count(const std::string& db, const std::string& collection) override {
    return counts.Count(db, collection);
  }
  db::Store::Stored AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& docs) override {
    if (beforeAdd) beforeAdd(docs);
    std::lock_guard lock(mu);
    db::Store::Stored out;
    if (failAdds > 0) {
      --failAdds;
      out.ids.resize(docs.size());
      out.err = comm::Error("socket timeout");
      return out;
    }
    out.ids.resize(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      const auto& d = docs[i];
      // An ordered insert: stored up to the refused one, the rest untried.
      if (auto it = refuseAt.find(db); it != refuseAt.end() && it->second == i) {
        refuseAt.erase(it);
        out.err = Refusal();
        break;
      }
      stored.push_back({db, d.DefId});
      snapshots.push_back(d);
      out.ids[i] = ObjectId::Generate().Hex();
    }
    return out;
  }

  // A library of definitions over collection "c" ("def" by default).
  ObjectId AddLibrary(const std::string& name, std::vector<model::DbAsset> defs = {{.Id = "def", .Collection = "c"}}) {
    const ObjectId id = ObjectId::Generate();
    std::lock_guard lock(mu);
    libraries[id] = {.Id = id, .Name = name, .Assets = std::move(defs)};
    return id;
  }
  // What the server answers to a request it can never take (BadValue).
  static comm::Error Refusal() { return comm::Error("refused by the server", comm::Error::Origin{MONGOC_ERROR_SERVER, 2}); }
  size_t Finds() {
    std::lock_guard lock(mu);
    return finds.size();
  }

  std::mutex mu;
  std::map<ObjectId, model::Database> libraries;
  std::vector<std::vector<ObjectId>> finds;
  std::vector<std::pair<std::string, std::string>> stored;  // db, defId
  std::vector<model::AssetCount> snapshots;
  std::function<void(const std::vector<ObjectId>&)> beforeFind;
  std::function<void(const std::vector<model::AssetCount>&)> beforeAdd;
  std::atomic<int> failFinds{0}, failAdds{0};  // the next ones fail for now
  std::map<ObjectId, comm::Error> lookupErrs;   // the lookup of these libraries fails so
  std::map<std::string, size_t> refuseAt;       // the next insert into this db refuses this snapshot
  std::function<int64_t()> countValue;          // the collection's count, 3 when unset
  std::atomic<bool> refuseCounts{false};
  std::function<void(const std::string& db)> beforeCount;
  db::SharedCounts counts{[this](const std::string& db, const std::string&) {
                            if (beforeCount) beforeCount(db);
                            if (refuseCounts) return comm::Result<int64_t>{0, Refusal()};
                            return comm::Result<int64_t>{countValue ? countValue() : 3, {}};
                          },
                          {}};
};

bus::EventWork Work(const std::string& defId, const std::string& dbId, const std::string& reply = "") {
  bus::EventWork w;
  w.subject = "asset.added";
  w.event = {.DefId = defId, .DbId = dbId};
  w.reply = reply;
  w.arrived = Clock::now();
  return w;
}

class Lane : public ::testing::Test {
 protected:
  // The lane over store_, recording each finished event's outcome.
  std::unique_ptr<bus::IntakeLane> Make(bus::IntakeLane::Hooks hooks = {}) {
    hooks.store = [s = store_] { return s; };
    hooks.finish = [this](const bus::EventWork& w) {
      std::lock_guard lock(mu_);
      finished_.push_back({w.event.DefId, w.outcome.reason == bus::DropReason::kNone ? "stored" : bus::DropLabel(w.outcome.reason)});
    };
    return std::make_unique<bus::IntakeLane>(std::move(hooks));
  }
  std::vector<std::pair<std::string, std::string>> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> finished_;  // defId, outcome
};

// The emitter finishes a batch while the preparer still looks up the next
// one: the events of the lookup are still said to be in work meanwhile.
TEST_F(Lane, EventsBeingLookedUpStayInWorkWhileAnotherBatchFinishes) {
  const ObjectId first = store_->AddLibrary("lib_a");
  const ObjectId second = store_->AddLibrary("lib_b");
  Gate firstEmitting, lookupStarted;
  std::atomic<Clock::time_point> firstStored{}, secondFound{};
  store_->beforeAdd = [&](const std::vector<model::AssetCount>& docs) {
    if (docs.front().DefId != "def") return;
    if (!firstStored.load().time_since_epoch().count()) {
      firstEmitting.Open();
      lookupStarted.Pass();  // the second batch is in the preparer's hand
      std::this_thread::sleep_for(50ms);
      firstStored = Clock::now();
    }
  };
  store_->beforeFind = [&](const std::vector<ObjectId>& ids) {
    if (ids.front() != second) return;
    lookupStarted.Open();
    std::this_thread::sleep_for(600ms);  // far beyond the in-work period
    secondFound = Clock::now();
  };
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> working;
  bus::IntakeLane::Hooks hooks;
  hooks.workingEvery = 40ms;
  hooks.working = [&](const std::string& reply) {
    std::lock_guard lock(mu);
    working.push_back({reply, Clock::now()});
  };
  auto lane = Make(std::move(hooks));
  lane->Push(Work("def", first.Hex(), "reply.first"));
  firstEmitting.Pass();
  lane->Push(Work("def", second.Hex(), "reply.second"));
  ASSERT_TRUE(lane->WaitIdle(Clock::now() + 5s));

  ASSERT_LT(firstStored.load(), secondFound.load());
  int during = 0;
  std::lock_guard lock(mu);
  for (const auto& [reply, at] : working)
    if (reply == "reply.second" && at > firstStored.load() && at < secondFound.load()) ++during;
  // About 13 periods between the two; a lost reply is never said at all.
  EXPECT_GE(during, 5);
  EXPECT_EQ(Finished().size(), 2u);
}

// Two instances count one collection around its 50th add: the count that
// began first read 49 and came back last, so it is stored last. Stamped
// when each count began, the snapshot stamped last still holds 50.
TEST_F(Lane, TheSnapshotStampedLastHoldsTheNewestCount) {
  const ObjectId lib = store_->AddLibrary("lib");
  auto other = std::make_shared<FakeStore>();
  other->libraries = store_->libraries;
  std::atomic<int64_t> docs{49};
  Gate slowRead, slowBack;
  store_->countValue = [&] {
    const int64_t n = docs.load();
    slowRead.Open();
    slowBack.Pass();
    return n;
  };
  other->countValue = [&] { return docs.load(); };
  auto slow = Make();
  bus::IntakeLane::Hooks hooks;
  hooks.store = [other] { return other; };
  hooks.finish = [](const bus::EventWork&) {};
  auto fast = std::make_unique<bus::IntakeLane>(std::move(hooks));

  slow->Push(Work("def", lib.Hex()));
  slowRead.Pass();
  std::this_thread::sleep_for(3ms);  // apart in the stored milliseconds
  docs = 50;
  fast->Push(Work("def", lib.Hex()));
  ASSERT_TRUE(fast->WaitIdle(Clock::now() + 5s));
  slowBack.Open();
  ASSERT_TRUE(slow->WaitIdle(Clock::now() + 5s));

  std::vector<model::AssetCount> all;
  for (const auto& s : {store_, other}) {
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->snapshots.size(), 1u);
    all.push_back(s->snapshots.front());
  }
  EXPECT_EQ(all[0].Count, 49);
  EXPECT_EQ(all[1].Count, 50);
  EXPECT_LT(all[0].CreateTime.UnixMillis(), all[1].CreateTime.UnixMillis())
      << all[0].CreateTime.FormatRFC3339Nano() << " " << all[1].CreateTime.FormatRFC3339Nano();
}

// Events that wait together are looked up with one request, whatever their
// ids: unknown ones, invalid ones and a good one.
TEST_F(Lane, WaitingEventsShareOneLookup) {
  const ObjectId good = store_->AddLibrary("lib_good");
  Gate release;
  std::atomic<int> calls{0};
  store_->beforeFind = [&](const std::vector<ObjectId>&) {
    if (calls++ == 0) release.Pass();
  };
  auto lane = Make();
  lane->Push(Work("def", ObjectId::Generate().Hex()));
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  constexpr int kUnknown = 300;
  // From a thread of its own: a lane that cannot hold them all fails here,
  // not at the test's time-out.
  std::atomic<bool> pushed{false};
  std::thread publisher([&] {
    for (int i = 0; i < kUnknown; ++i) lane->Push(Work("def", ObjectId::Generate().Hex()));
    lane->Push(Work("def", "not hex"));
    lane->Push(Work("def", good.Hex()));
    pushed = true;
  });
  for (auto deadline = Clock::now() + 5s; !pushed && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pushed) << "Push waited while the lane held fewer than " << kUnknown + 3 << " small events";
  release.Open();
  publisher.join();
  ASSERT_TRUE(lane->WaitIdle(Clock::now() + 5s));

  std::lock_guard lock(store_->mu);
  ASSERT_EQ(store_->finds.size(), 2u);
  EXPECT_EQ(store_->finds[1].size(), kUnknown + 2u);  // distinct ids, the invalid one as zero
  EXPECT_EQ(std::set<ObjectId>(store_->finds[1].begin(), store_->finds[1].end()).size(), store_->finds[1].size());
  auto finished = Finished();
  ASSERT_EQ(finished.size(), kUnknown + 3u);
  EXPECT_EQ(finished.back().second, "stored");
  for (size_t i = 0; i + 1 < finished.size(); ++i) ASSERT_EQ(finished[i].second, "unknown_library") << i;
  EXPECT_EQ(store_->stored, (std::vector<std::pair<std::string, std::string>>{{"lib_good", "def"}}));
}

// Ids longer than their shape are cleared as the event comes in; such an
// event is refused for that, whatever its library.
TEST_F(Lane, OversizedIdsAreClearedAndRefused) {
  const ObjectId good = store_->AddLibrary("lib_good");
  struct Case {
    std::string defId, dbId;
    bool oversized;
  } cases[] = {
      {"def", good.Hex(), false},
      {std::string(bus::kMaxDefIdBytes, 'd'), good.Hex(), false},
      {std::string(bus::kMaxDefIdBytes + 1, 'd'), good.Hex(), true},
      {"def", good.Hex() + "0", true},
      {std::string(900 * 1024, 'd'), std::string(900 * 1024, 'e'), true},
  };
  auto lane = Make();
  for (const Case& c : cases) {
    bus::EventWork w = Work(c.defId, c.dbId);
    w.event.Api = "upload";
    EXPECT_EQ(bus::ClearOversizedIds(w.event), c.oversized) << c.defId.size() << " " << c.dbId.size();
    EXPECT_TRUE(w.event.Api.empty());
    if (c.oversized) {
      EXPECT_TRUE(w.event.DefId.size() <= bus::kMaxDefIdBytes && w.event.DbId.size() <= 24);
    }
    w.oversized = c.oversized;
    lane->Push(std::move(w));
  }
  ASSERT_TRUE(lane->WaitIdle(Clock::now() + 5s));
  auto finished = Finished();
  ASSERT_EQ(finished.size(), std::size(cases));
  EXPECT_EQ(finished[0].second, "stored");
  EXPECT_EQ(finished[1].second, "unknown_definition");
  for (size_t i = 2; i < std::size(cases); ++i) EXPECT_EQ(finished[i].second, "oversized_id") << i;
}

// Events the store failed on for now: finished as failed, or, with a retry
// pause, kept and tried again until stored, each printed and finished once.
TEST_F(Lane, FailedEventsAreDroppedOrTriedAgain) {
  const ObjectId good = store_->AddLibrary("lib_good");
  struct Case {
    const char* name;
    std::chrono::milliseconds retryAfter;
    int failFinds, failAdds;
    const char* outcome;
  } cases[] = {
      {"lookup fails, no retry", 0ms, 1 << 20, 0, "mongodb_error"},
      {"insert fails, no retry", 0ms, 0, 1 << 20, "mongodb_error"},
      {"lookup fails twice, retried", 30ms, 2, 0, "stored"},
      {"insert fails, retried", 30ms, 0, 1, "stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeStore>();
    store_->libraries[good] = {.Id = good, .Name = "lib_good",
                               .Assets = std::vector<model::DbAsset>{{.Id = "def", .Collection = "c"}}};
    store_->failFinds = c.failFinds;
    store_->failAdds = c.failAdds;
    {
      std::lock_guard lock(mu_);
      finished_.clear();
    }
    bus::IntakeLane::Hooks hooks;
    hooks.retryAfter = c.retryAfter;
    auto lane = Make(std::move(hooks));
    for (int i = 0; i < 3; ++i) lane->Push(Work("def", good.Hex()));
    ASSERT_TRUE(lane->WaitIdle(Clock::now() + 5s));
    auto finished = Finished();
    ASSERT_EQ(finished.size(), 3u);
    for (const auto& [defId, outcome] : finished) EXPECT_EQ(outcome, c.outcome);
    std::lock_guard lock(store_->mu);
    EXPECT_EQ(store_->stored.size(), std::string_view(c.outcome) == "stored" ? 3u : 0u);
  }
}

// Events that can never be stored are finished once with their reason,
// with or without a retry pause: the store is not asked for them again, and
// they hold no place in the lane afterwards.
TEST_F(Lane, RefusedEventsAreFinishedOnceAndNeverTriedAgain) {
  struct Case {
    const char* name;
    std::function<bus::EventWork(FakeStore&)> event;
    const char* outcome;
  } cases[] = {
      {"unknown library", [](FakeStore&) { return Work("def", ObjectId::Generate().Hex()); }, "unknown_library"},
      {"unknown definition", [](FakeStore& s) { return Work("nope", s.AddLibrary("lib").Hex()); }, "unknown_definition"},
      {"library name that is no database name",
       [](FakeStore& s) { return Work("def", s.AddLibrary("a$b").Hex()); }, "invalid_library_name"},
      {"collection name that is no collection name",
       [](FakeStore& s) { return Work("def", s.AddLibrary("lib", {{.Id = "def", .Collection = "system.js"}}).Hex()); },
       "invalid_collection_name"},
      {"oversized id",
       [](FakeStore& s) {
         bus::EventWork w = Work("def", s.AddLibrary("lib").Hex());
         w.oversized = true;
         return w;
       },
       "oversized_id"},
      {"lookup refused by MongoDB",
       [](FakeStore& s) {
         const ObjectId id = s.AddLibrary("lib");
         s.lookupErrs[id] = FakeStore::Refusal();
         return Work("def", id.Hex());
       },
       "mongodb_refused"},
      {"count refused by MongoDB",
       [](FakeStore& s) {
         s.refuseCounts = true;
         return Work("def", s.AddLibrary("lib").Hex());
       },
       "mongodb_refused"},
      {"insert refused by MongoDB",
       [](FakeStore& s) {
         s.refuseAt["lib"] = 0;
         return Work("def", s.AddLibrary("lib").Hex());
       },
       "mongodb_refused"},
  };
  for (const auto retryAfter : {0ms, 20ms}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", retry pause " + std::to_string(retryAfter.count()) + " ms");
      store_ = std::make_shared<FakeStore>();
      {
        std::lock_guard lock(mu_);
        finished_.clear();
      }
      bus::IntakeLane::Hooks hooks;
      hooks.retryAfter = retryAfter;
      auto lane = Make(std::move(hooks));
      lane->Push(c.event(*store_));
      ASSERT_TRUE(lane->WaitIdle(Clock::now() + 3s)) << "still held after 3 s";
      std::this_thread::sleep_for(5 * retryAfter);  // a kept event would be looked up again meanwhile
      auto finished = Finished();
      ASSERT_EQ(finished.size(), 1u);
      EXPECT_EQ(finished[0].second, c.outcome);
      EXPECT_EQ(store_->Finds(), 1u);
      EXPECT_FALSE(lane->Oldest().has_value());
      std::lock_guard lock(store_->mu);
      EXPECT_TRUE(store_->stored.empty());
    }
  }
}

// MongoDB refuses one snapshot of an insert: the ones before it are stored,
// that one is refused for good, and the ones after it, never tried, failed
// only for now (tried again with a retry pause); another library's insert of
// the same batch is not touched.
TEST_F(Lane, ARefusedSnapshotLeavesTheUntriedOnesFailedForNow) {
  std::vector<model::DbAsset> defs;
  for (const char* d : {"d0", "d1", "d2", "d3"}) defs.push_back({.Id = d, .Collection = "c"});
  struct Case {
    const char* name;
    std::chrono::milliseconds retryAfter;
    size_t refuseAt;
    std::map<std::string, std::string> outcomes;  // defId (of lib_a; "b" of lib_b) -> outcome
  } cases[] = {
      {"the first refused", 0ms, 0,
       {{"d0", "mongodb_refused"}, {"d1", "mongodb_error"}, {"d2", "mongodb_error"}, {"d3", "mongodb_error"}, {"b", "stored"}}},
      {"one in the middle refused", 0ms, 1,
       {{"d0", "stored"}, {"d1", "mongodb_refused"}, {"d2", "mongodb_error"}, {"d3", "mongodb_error"}, {"b", "stored"}}},
      {"the last refused", 0ms, 3,
       {{"d0", "stored"}, {"d1", "stored"}, {"d2", "stored"}, {"d3", "mongodb_refused"}, {"b", "stored"}}},
      {"one in the middle refused, retried", 20ms, 1,
       {{"d0", "stored"}, {"d1", "mongodb_refused"}, {"d2", "stored"}, {"d3", "stored"}, {"b", "stored"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeStore>();
    {
      std::lock_guard lock(mu_);
      finished_.clear();
    }
    const ObjectId a = store_->AddLibrary("lib_a", defs);
    const ObjectId b = store_->AddLibrary("lib_b", {{.Id = "b", .Collection = "c"}});
    const ObjectId first = store_->AddLibrary("lib_first");
    store_->refuseAt["lib_a"] = c.refuseAt;
    // The events wait behind a first one whose count is held until theirs
    // are done, so that they are stored as one batch.
    Gate release;
    store_->beforeCount = [&](const std::string& db) {
      if (db == "lib_first") release.Pass();
    };
    bus::IntakeLane::Hooks hooks;
    hooks.retryAfter = c.retryAfter;
    auto lane = Make(std::move(hooks));
    lane->Push(Work("def", first.Hex()));
    for (const auto& d : defs) lane->Push(Work(d.Id, a.Hex()));
    lane->Push(Work("b", b.Hex()));
    std::this_thread::sleep_for(100ms);  // their lookups and counts meanwhile
    release.Open();
    ASSERT_TRUE(lane->WaitIdle(Clock::now() + 3s));
    std::map<std::string, std::string> outcomes;
    for (const auto& [defId, outcome] : Finished())
      if (defId != "def") {
        EXPECT_TRUE(outcomes.emplace(defId, outcome).second) << defId << " finished twice";
      }
    EXPECT_EQ(outcomes, c.outcomes);
  }
}

// The lanes' own bounds, as the intake makes them: Push takes events until
// those not finished take 64 MiB or those not looked up number
// kPendingMessages, and waits past that; within seconds, not at a time-out.
TEST_F(Lane, TheDefaultBoundsHoldAndPushWaitsPastThem) {
  struct Case {
    const char* name;
    size_t replyBytes;  // makes each event's counted size
    size_t fit;         // events Push takes while the first one's lookup is held
  } cases[] = {
      {"64 MiB of 1 MiB events", (size_t{1} << 20) - sizeof(bus::EventWork) - std::string("asset.added").size() - 3 - 24,
       64},
      {"small events, by their number", 0, 1 + static_cast<size_t>(bus::kPendingMessages)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeStore>();
    const ObjectId good = store_->AddLibrary("lib_good");
    Gate release, holding;
    std::atomic<int> finds{0};
    store_->beforeFind = [&](const std::vector<ObjectId>&) {
      if (finds++ > 0) return;
      holding.Open();
      release.Pass();
    };
    auto lane = Make();
    const std::string reply(c.replyBytes, 'r');
    std::atomic<size_t> pushed{0};
    constexpr size_t kPast = 3;
    lane->Push(Work("def", good.Hex(), reply));
    ++pushed;
    holding.Pass();
    std::thread publisher([&] {
      for (size_t i = 1; i < c.fit + kPast; ++i) {
        lane->Push(Work("def", good.Hex(), reply));
        ++pushed;
      }
    });
    const auto deadline = Clock::now() + 5s;
    while (pushed.load() < c.fit && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pushed.load(), c.fit) << "events taken before Push waited";
    EXPECT_TRUE(Finished().empty());
    release.Open();
    publisher.join();
    ASSERT_TRUE(lane->WaitIdle(Clock::now() + 20s));
    EXPECT_EQ(Finished().size(), c.fit + kPast);
    std::lock_guard lock(mu_);
    finished_.clear();
  }
}

// A store that stays down: the kept events stay within the byte bound, and
// Push waits for room meanwhile.
TEST_F(Lane, KeptEventsStayWithinTheByteBound) {
  const ObjectId good = store_->AddLibrary("lib_good");
  store_->failFinds = 1 << 30;
  const size_t one = sizeof(bus::EventWork) + std::string("asset.added").size() + 3 + 24;
  bus::IntakeLane::Hooks hooks;
  hooks.retryAfter = 10ms;
  hooks.maxBytes = 5 * one;
  auto lane = Make(std::move(hooks));
  std::atomic<int> pushed{0};
  std::thread publisher([&] {
    for (int i = 0; i < 8; ++i) {
      lane->Push(Work("def", good.Hex()));
      ++pushed;
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pushed.load(), 5);
  EXPECT_TRUE(Finished().empty());
  EXPECT_TRUE(lane->Oldest().has_value());
  store_->failFinds = 0;
  publisher.join();
  ASSERT_TRUE(lane->WaitIdle(Clock::now() + 5s));
  EXPECT_EQ(Finished().size(), 8u);
}

// Push waits while the events held take the byte bound, counted from Push
// to their finish, and goes on once they are finished.
TEST_F(Lane, HeldEventsStayWithinTheByteBound) {
  const ObjectId good = store_->AddLibrary("lib_good");
  Gate release;
  store_->beforeFind = [&](const std::vector<ObjectId>&) { release.Pass(); };
  const std::string defId(1000, 'd');
  const size_t one = sizeof(bus::EventWork) + std::string("asset.added").size() + defId.size() + 24;
  bus::IntakeLane::Hooks hooks;
  hooks.maxBytes = 4 * one;
  auto lane = Make(std::move(hooks));
  std::atomic<int> pushed{0};
  std::thread publisher([&] {
    for (int i = 0; i < 10; ++i) {
      lane->Push(Work(defId, good.Hex()));
      ++pushed;
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pushed.load(), 4);
  release.Open();
  publisher.join();
  ASSERT_TRUE(lane->WaitIdle(Clock::now() + 5s));
  EXPECT_EQ(Finished().size(), 10u);
}

}  // namespace

// A backlog of 20,000 events behind a lookup held back: in bulk the
// preparer waits for room for a whole batch, so the backlog costs one lookup
// (and one count) per batch of thousands; with Nats.PrepareBatch 1000, one
// per thousand events, as before. Every event is still stored, in order.
TEST_F(Lane, ABacklogIsLookedUpInBulkUnlessTurnedOff) {
  struct Case {
    const char* name;
    size_t prepareBatch;
    size_t minFinds, maxFinds;  // lookups the backlog costs
  } cases[] = {
      {"in bulk", 6144, 3, 6},
      {"turned off", 1000, 20, 20000},
  };
  constexpr size_t kBacklog = 20'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeStore>();
    const ObjectId lib = store_->AddLibrary("lib");
    Gate firstFinding, release;
    std::atomic<int> finds{0};
    store_->beforeFind = [&](const std::vector<ObjectId>&) {
      if (finds++ > 0) return;
      firstFinding.Open();
      release.Pass();
    };
    bus::IntakeLane::Hooks hooks;
    hooks.prepareBatch = c.prepareBatch;
    auto lane = Make(std::move(hooks));
    lane->Push(Work("def", lib.Hex()));
    firstFinding.Pass();
    for (size_t i = 1; i < kBacklog; ++i) lane->Push(Work("def", lib.Hex()));
    release.Open();
    ASSERT_TRUE(lane->WaitIdle(Clock::now() + 20s));
    EXPECT_GE(store_->Finds(), c.minFinds);
    EXPECT_LE(store_->Finds(), c.maxFinds);
    EXPECT_EQ(Finished().size(), kBacklog);
    std::lock_guard lock(store_->mu);
    EXPECT_EQ(store_->stored.size(), kBacklog);
    std::lock_guard finishedLock(mu_);
    finished_.clear();
  }
}
