// The plain intake while its store is paused (SIGSTOP on a private stack's
// FerretDB, with short socket time-outs): events are dropped as failed, or,
// with Nats.RetryFailedSecond, kept and stored once the store is back.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus/intake.h"
#include "comm/nats_config_mongo.h"
#include "db/db.h"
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

TEST(PlainIntakeRetry, EventsOfAPausedStoreAreDroppedOrStoredOnceItIsBack) {
  ASSERT_EQ(nats_Open(-1), NATS_OK);  // the client library, for its messages
  PrivateStack stack;
  pid_t ferret = 0;
  std::ifstream(stack.Dir() + "/mongo.pid") >> ferret;
  ASSERT_GT(ferret, 0);
  const std::string central = UniqueName("retry_central"), lib = UniqueName("retry_lib");
  auto [record, err] = comm::createMongo(stack.MongoUri() + central +
                                         "?connectTimeoutMS=500&socketTimeoutMS=500&serverSelectionTimeoutMS=1000");
  ASSERT_FALSE(err) << err.Message();
  auto mongo = std::make_shared<db::MongoDB>(*record);
  repo::RepoSession ctx{nullptr, mongo};
  model::Database library{.Id = comm::ObjectId::Generate(), .Name = lib,
                          .Assets = std::vector<model::DbAsset>{{.Id = "d", .Collection = "c"}}};
  ASSERT_FALSE(repo::RepoDbAddDoc(ctx, "", "database", library).err);
  ASSERT_FALSE(repo::RepoDbAddDoc(ctx, lib, "c", repo::Map{{"n", 1}}).err);
  const std::string event = comm::ToJson(model::AssetEvent{.DefId = "d", .DbId = library.Id.Hex()}).value;
  auto stored = [&] { return repo::RepoDbCountDoc(ctx, lib, "assetcount").value; };

  for (int64_t retry : {0, 1}) {
    SCOPED_TRACE("RetryFailedSecond " + std::to_string(retry));
    const int64_t before = stored(), droppedBefore = Dropped("mongodb_error");
    conf::NatsConf nats;
    nats.RetryFailedSecond = retry;
    auto gate = std::make_shared<bus::DatabaseGate>();
    gate->Open(mongo);
    auto intake = std::make_shared<bus::Intake>(nats, gate);
    ASSERT_EQ(kill(ferret, SIGSTOP), 0);
    for (int i = 0; i < 3; ++i) {
      natsMsg* msg = nullptr;
      ASSERT_EQ(natsMsg_Create(&msg, "asset.added", nullptr, event.data(), static_cast<int>(event.size())), NATS_OK);
      intake->AssetAddHandler(msg);
      natsMsg_Destroy(msg);
    }
    std::this_thread::sleep_for(2s);  // the lookups time out meanwhile
    const double lagPaused = intake->Lag();
    ASSERT_EQ(kill(ferret, SIGCONT), 0);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && (intake->Lag() > 0 || (retry && stored() < before + 3)))
      std::this_thread::sleep_for(50ms);
    if (retry) {
      EXPECT_GT(lagPaused, 1.5);  // kept, not finished
      EXPECT_EQ(stored(), before + 3);
      EXPECT_EQ(Dropped("mongodb_error"), droppedBefore);
    } else {
      EXPECT_EQ(stored(), before);
      EXPECT_EQ(Dropped("mongodb_error"), droppedBefore + 3);
    }
  }
}

}  // namespace
