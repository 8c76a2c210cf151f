// The plain intake while its store is paused (SIGSTOP on a private stack's
// FerretDB, with short socket time-outs): events are dropped as failed, or,
// with Nats.RetryFailedSecond, kept and stored once the store is back.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus/intake.h"
#include "comm/nats_config_mongo.h"
#include "db/db.h"
#include "db/store.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "metrics/metrics.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

// The dropped events of "asset.added" for `reason` in the metrics exposition.
int64_t Dropped(const std::string& reason) {
  std::istringstream text(metrics::Exposition());
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("vorl_asset_events_dropped_total{", 0) != 0) continue;
    if (line.find("reason=\"" + reason + "\"") == std::string::npos) continue;
    if (line.find("subject=\"asset.added\"") == std::string::npos) continue;
    return static_cast<int64_t>(std::stod(line.substr(line.rfind(' ') + 1)));
  }
  return 0;
}

// A private stack's FerretDB, reached with short socket time-outs, so that
// the lookups of a paused store fail within a second.
class PlainIntakeRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nats_Open(-1), NATS_OK);  // the client library, for its messages
    std::ifstream(stack_.Dir() + "/mongo.pid") >> ferret_;
    ASSERT_GT(ferret_, 0);
    auto [record, err] = comm::createMongo(stack_.MongoUri() + UniqueName("retry_central") +
                                           "?connectTimeoutMS=500&socketTimeoutMS=500&serverSelectionTimeoutMS=1000");
    ASSERT_FALSE(err) << err.Message();
    mongo_ = std::make_shared<db::MongoDB>(*record);
    ctx_ = {nullptr, mongo_};
  }
  void TearDown() override {
    if (ferret_ > 0) kill(ferret_, SIGCONT);
  }

  // A library named `name` of one definition over a collection of one
  // document; its id.
  comm::ObjectId AddLibrary(const std::string& name, const std::string& defId = "d") {
    model::Database library{.Id = comm::ObjectId::Generate(), .Name = name,
                            .Assets = std::vector<model::DbAsset>{{.Id = defId, .Collection = "c"}}};
    EXPECT_FALSE(repo::RepoDbAddDoc(ctx_, "", "database", library).err);
    if (!db::CheckLibraryName(name)) (void)repo::RepoDbAddDoc(ctx_, name, "c", repo::Map{{"n", 1}});
    return library.Id;
  }
  std::shared_ptr<bus::Intake> MakeIntake(int64_t retrySecond) {
    conf::NatsConf nats;
    nats.RetryFailedSecond = retrySecond;
    auto gate = std::make_shared<bus::DatabaseGate>();
    gate->Open(mongo_);
    return std::make_shared<bus::Intake>(nats, gate);
  }
  static void Send(bus::Intake& intake, const std::string& defId, const comm::ObjectId& library) {
    const std::string event = comm::ToJson(model::AssetEvent{.DefId = defId, .DbId = library.Hex()}).value;
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsMsg_Create(&msg, "asset.added", nullptr, event.data(), static_cast<int>(event.size())), NATS_OK);
    intake.AssetAddHandler(msg);
    natsMsg_Destroy(msg);
  }
  int64_t Stored(const std::string& lib) { return repo::RepoDbCountDoc(ctx_, lib, "assetcount").value; }
  void Pause(bool on) { ASSERT_EQ(kill(ferret_, on ? SIGSTOP : SIGCONT), 0); }

  PrivateStack stack_;
  pid_t ferret_ = 0;
  std::shared_ptr<db::MongoDB> mongo_;
  repo::RepoSession ctx_;
};

TEST_F(PlainIntakeRetry, EventsOfAPausedStoreAreDroppedOrStoredOnceItIsBack) {
  const std::string lib = UniqueName("retry_lib");
  const comm::ObjectId library = AddLibrary(lib);
  for (int64_t retry : {0, 1}) {
    SCOPED_TRACE("RetryFailedSecond " + std::to_string(retry));
    const int64_t before = Stored(lib), droppedBefore = Dropped("mongodb_error");
    auto intake = MakeIntake(retry);
    Pause(true);
    for (int i = 0; i < 3; ++i) Send(*intake, "d", library);
    std::this_thread::sleep_for(2s);  // the lookups time out meanwhile
    const double lagPaused = intake->Lag();
    Pause(false);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && (intake->Lag() > 0 || (retry && Stored(lib) < before + 3)))
      std::this_thread::sleep_for(50ms);
    if (retry) {
      EXPECT_GT(lagPaused, 1.5);  // kept, not finished
      EXPECT_EQ(Stored(lib), before + 3);
      EXPECT_EQ(Dropped("mongodb_error"), droppedBefore);
    } else {
      EXPECT_EQ(Stored(lib), before);
      EXPECT_EQ(Dropped("mongodb_error"), droppedBefore + 3);
    }
  }
}

// With a retry pause, events that can never be stored are dropped once, each
// with its reason, and not kept for another try: the lag is back to zero
// within a retry pause, and the counts of drops stay.
TEST_F(PlainIntakeRetry, EventsThatCanNeverBeStoredAreDroppedOnce) {
  const std::string lib = UniqueName("retry_lib");
  const comm::ObjectId good = AddLibrary(lib);
  struct Case {
    const char* name;
    std::string defId;
    comm::ObjectId library;
    const char* reason;
  } cases[] = {
      {"unknown library", "d", comm::ObjectId::Generate(), "unknown_library"},
      {"unknown definition", "nope", good, "unknown_definition"},
      {"library name that is no database name", "d", AddLibrary("has space"), "invalid_library_name"},
      {"library name MongoDB refuses", "d", AddLibrary("lib#" + UniqueName("x").substr(0, 20)), "mongodb_refused"},
  };
  auto intake = MakeIntake(1);
  std::map<std::string, int64_t> before;
  for (const Case& c : cases) before[c.reason] = Dropped(c.reason);
  for (const Case& c : cases) Send(*intake, c.defId, c.library);
  Send(*intake, "d", good);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && (intake->Lag() > 0 || Stored(lib) < 1))
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(intake->Lag(), 0) << "events still held";
  EXPECT_EQ(Stored(lib), 1);
  std::this_thread::sleep_for(2500ms);  // two retry pauses: a kept event would be dropped again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dropped(c.reason) - before[c.reason], std::count_if(std::begin(cases), std::end(cases), [&](const Case& o) {
                return std::string_view(o.reason) == c.reason;
              }));
  }
  EXPECT_EQ(intake->Lag(), 0);
}

// A paused store with a retry pause: a burst far above 64 KiB, yet far below
// the lanes' bound, is taken into the lanes and kept (nothing waits in the
// handler), and stored once the store is back.
TEST_F(PlainIntakeRetry, APausedStoreKeepsABurstInTheLanes) {
  const std::string lib = UniqueName("retry_lib");
  const std::string defId(1000, 'd');
  const comm::ObjectId library = AddLibrary(lib, defId);
  constexpr int kEvents = 2000;  // about 3 MiB as the lanes count them
  auto intake = MakeIntake(1);
  const int64_t droppedBefore = Dropped("mongodb_error");
  Pause(true);
  std::atomic<int> taken{0};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      Send(*intake, defId, library);
      ++taken;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (taken < kEvents && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const int takenPaused = taken.load();
  const double lagPaused = intake->Lag();
  Pause(false);
  publisher.join();
  EXPECT_EQ(takenPaused, kEvents) << "the handler waited while the lanes held " << takenPaused << " events";
  EXPECT_GT(lagPaused, 0);
  const auto stored = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < stored && Stored(lib) < kEvents) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Stored(lib), kEvents);
  EXPECT_EQ(Dropped("mongodb_error"), droppedBefore);
}

}  // namespace
