// What the intake tests share: one nats-server with the service's bus on it
// and a publisher for the whole process, and a fixture that gives each test
// a library in unique databases of the stack's MongoDB (VORL_MONGO_URI).
//
// The event subjects are fixed, so every bus on one nats-server handles the
// events of every test process on it. The bus of this process therefore runs
// on a nats-server of its own; the libraries live in unique databases.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "comm/bson.h"
#include "comm/literal.h"
#include "comm/nats_config_mongo.h"
#include "db/db.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "db/store.h"
#include "metrics/metrics.h"
#include "tests/comm/nats_fixture.h"
#include "tests/comm/nats_stream_fixture.h"
#include "tests/support/bson_probe.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"


namespace intake_fixture {

using namespace std::chrono_literals;
using comm::ObjectId;
using comm::Time;
using model::AssetCount;
using model::DbAsset;

inline const std::string kDumpPrefix = "action database data =>\n";
inline const std::string kDataPrefix = "action add data =>\n";

// One nats-server, the service's bus on it (running) and a publisher, for
// the whole process.
class IntakeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    nats_ = std::make_unique<PrivateNats>();
    conf::AppConf app;
    app.Nats.Url = nats_->Url();
    app.Nats.MaxReconnect = -1;
    app.Nats.ReconnDelaySecond = 1;
    bus_ = bus::NewNatsBus(app, std::make_shared<bus::Intake>(app.Nats, gate_));
    ASSERT_EQ(bus::NatsCenter(), bus_);
    // The subscriptions are at the server before any event is published.
    ASSERT_EQ(natsConnection_FlushTimeout(bus_->Connection(), 5000), NATS_OK);
    std::thread([b = bus_] { b->Run(); }).detach();
    ASSERT_EQ(natsConnection_ConnectTo(&pub_, nats_->Url().c_str()), NATS_OK);
  }
  // The bus stays as the service keeps it, never closed: it only loses its
  // server, and the process ends once it has said so.
  void TearDown() override {
    if (pub_) natsConnection_Destroy(pub_);
    OutputCapture out;
    nats_.reset();
    if (bus_) out.WaitFor("Got disconnected!", 1, 5s);
  }

  static IntakeEnv* Get() { return instance_; }
  const std::shared_ptr<comm::NatsBus>& Bus() const { return bus_; }
  // The database handle the intake counts with.
  bus::DatabaseGate& Gate() const { return *gate_; }
  natsConnection* Pub() const { return pub_; }
  std::string NatsUrl() const { return nats_->Url(); }

 private:
  static IntakeEnv* instance_;
  std::unique_ptr<PrivateNats> nats_;
  std::shared_ptr<bus::DatabaseGate> gate_ = std::make_shared<bus::DatabaseGate>();
  std::shared_ptr<comm::NatsBus> bus_;
  natsConnection* pub_ = nullptr;
};


inline std::string Event(const std::string& defId, const std::string& dbId) {
  return comm::ToJson(model::AssetEvent{.DefId = defId, .DbId = dbId, .Api = "upload"}).value;
}

inline std::string DumpLine(const model::Database& library) { return kDumpPrefix + comm::Literal(library) + "\n"; }

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(IntakeEnv::Get()->Bus(), nullptr) << "the service's bus did not start";
    central_ = UniqueName("central");
    lib_ = UniqueName("lib");
    auto [record, err] = comm::createMongo(MongoUriWithDb(StackMongoUri(), central_));
    ASSERT_FALSE(err) << err.Message();
    mongo_ = std::make_shared<db::MongoDB>(*record);
    ctx_ = {comm::Context::Make(), mongo_};
    IntakeEnv::Get()->Gate().Open(mongo_);
  }

  void TearDown() override {
    if (!mongo_) return;
    DropMongoDatabases(*mongo_, {central_, lib_});
  }

  // Stores a library with these definitions in the central collection and
  // returns it as the count action reads it back (only "_id", "name" and
  // "assets").
  model::Database SeedLibrary(std::vector<DbAsset> defs) {
    model::Database stored{.Id = ObjectId::Generate(),
                           .UserId = "owner",
                           .Name = lib_,
                           .Label = "Library",
                           .CreateTime = Time::Now().TruncateToMillis(),
                           .Assets = defs};
    auto [id, err] = repo::RepoDbAddDoc(ctx_, "", "database", stored);
    EXPECT_FALSE(err) << err.Message();
    return {.Id = stored.Id, .Name = lib_, .Assets = std::move(defs)};
  }

  void AddAssets(const std::string& collection, int n) {
    for (int i = 0; i < n; ++i) {
      auto [id, err] = repo::RepoDbAddDoc(ctx_, lib_, collection, repo::Map{{"asset", "a" + std::to_string(i)}});
      ASSERT_FALSE(err) << err.Message();
    }
  }

  // n documents in one bulk insert.
  void AddManyAssets(const std::string& collection, int n) {
    ASSERT_EQ(AddDocsInBulk(*mongo_, lib_, collection, n), "");
  }

  void RemoveAssets(const std::string& collection, int n) {
    auto coll = mongo_->GetDbCollection(lib_, collection).Open();
    comm::BsonPtr all = comm::NewBson();
    for (int i = 0; i < n; ++i) {
      bson_t reply;
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_delete_one(coll.Raw(), all.get(), nullptr, &reply, &error)) << error.message;
      bson_destroy(&reply);
    }
  }

  static void Publish(const std::string& subject, const std::string& data) {
    natsConnection* pub = IntakeEnv::Get()->Pub();
    ASSERT_EQ(natsConnection_Publish(pub, subject.c_str(), data.data(), static_cast<int>(data.size())), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(pub, 5000), NATS_OK);
  }

  std::vector<AssetCount> Snapshots() {
    std::vector<AssetCount> out;
    comm::Error err = repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = "assetcount"}, out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  std::vector<AssetCount> SnapshotsOf(const std::string& defId) {
    std::vector<AssetCount> out;
    for (auto& s : Snapshots())
      if (s.DefId == defId) out.push_back(s);
    return out;
  }

  // Waits until `n` snapshots of defId are stored and returns them.
  std::vector<AssetCount> WaitSnapshots(const std::string& defId, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      auto found = SnapshotsOf(defId);
      if (found.size() >= n || std::chrono::steady_clock::now() > deadline) {
        EXPECT_EQ(found.size(), n) << "snapshots of " << defId;
        return found;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  comm::BsonPtr StoredSnapshot(const ObjectId& id) {
    auto c = mongo_->GetDbCollection(lib_, "assetcount").Open();
    comm::BsonPtr filter = comm::NewBson();
    comm::BsonAppendValue(filter.get(), "_id", id);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.Raw(), filter.get(), nullptr, nullptr);
    const bson_t* doc = nullptr;
    comm::BsonPtr out = comm::NewBson();
    if (mongoc_cursor_next(cursor, &doc)) bson_concat(out.get(), doc);
    mongoc_cursor_destroy(cursor);
    return out;
  }

  std::string central_, lib_;
  std::shared_ptr<db::MongoDB> mongo_;
  repo::RepoSession ctx_;
};

}  // namespace intake_fixture
