// One intake lane on its own, through its hooks, over a fake store whose
// lookups, counts and inserts can be held back.

#include "bus/intake_lane.h"

#include <gtest/gtest.h>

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
    for (const ObjectId& id : ids)
      if (auto it = libraries.find(id); it != libraries.end()) found[id].record = it->second;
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
    for (const auto& d : docs) {
      stored.push_back({db, d.DefId});
      snapshots.push_back(d);
      out.ids.push_back(ObjectId::Generate().Hex());
    }
    return out;
  }

  // A library of one definition "def" over collection "c".
  ObjectId AddLibrary(const std::string& name) {
    const ObjectId id = ObjectId::Generate();
    std::lock_guard lock(mu);
    libraries[id] = {.Id = id, .Name = name, .Assets = std::vector<model::DbAsset>{{.Id = "def", .Collection = "c"}}};
    return id;
  }

  std::mutex mu;
  std::map<ObjectId, model::Database> libraries;
  std::vector<std::vector<ObjectId>> finds;
  std::vector<std::pair<std::string, std::string>> stored;  // db, defId
  std::vector<model::AssetCount> snapshots;
  std::function<void(const std::vector<ObjectId>&)> beforeFind;
  std::function<void(const std::vector<model::AssetCount>&)> beforeAdd;
  std::atomic<int> failFinds{0}, failAdds{0};  // the next ones fail for now
  std::function<int64_t()> countValue;          // the collection's count, 3 when unset
  db::SharedCounts counts{[this](const std::string&, const std::string&) {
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
      finished_.push_back({w.event.DefId, w.outcome.reason ? w.outcome.reason : "stored"});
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
  for (int i = 0; i < kUnknown; ++i) lane->Push(Work("def", ObjectId::Generate().Hex()));
  lane->Push(Work("def", "not hex"));
  lane->Push(Work("def", good.Hex()));
  release.Open();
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
