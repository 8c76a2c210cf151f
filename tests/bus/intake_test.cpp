// The asset event intake end to end: the service's bus, the database handle
// on the stack's MongoDB (VORL_MONGO_URI), and events published from a plain
// second NATS connection.
//
// The event subjects are fixed, so every bus on one nats-server handles the
// events of every test process on it. The bus of this process therefore runs
// on a nats-server of its own; the libraries live in unique databases.

#include "bus/bus.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/resource.h>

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

#include "comm/bson.h"
#include "comm/literal.h"
#include "comm/nats_config_mongo.h"
#include "db/db.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "db/store.h"
#include "metrics/metrics.h"
#include "tests/comm_nats/nats_fixture.h"
#include "tests/comm_stream/stream_fixture.h"
#include "tests/support/bson_probe.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"

#if defined(__SANITIZE_THREAD__)
// The C driver synchronises with atomics that ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}
#endif

namespace {

using namespace std::chrono_literals;
using comm::ObjectId;
using comm::Time;
using model::AssetCount;
using model::DbAsset;

const std::string kDumpPrefix = "action database data =>\n";
const std::string kDataPrefix = "action add data =>\n";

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

IntakeEnv* IntakeEnv::instance_ =
    static_cast<IntakeEnv*>(::testing::AddGlobalTestEnvironment(new IntakeEnv));

std::string Event(const std::string& defId, const std::string& dbId) {
  return comm::ToJson(model::AssetEvent{.DefId = defId, .DbId = dbId, .Api = "upload"}).value;
}

std::string DumpLine(const model::Database& library) { return kDumpPrefix + comm::Literal(library) + "\n"; }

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

TEST_F(Intake, SnapshotsHoldTheCountOfTheMoment) {
  model::Database library = SeedLibrary({{.Id = "mesh-1", .Type = model::kTypeMesh, .Collection = "meshes"}});
  AddAssets("meshes", 3);

  struct Step {
    const char* subject;
    int removeFirst;
    int64_t count;
    std::set<std::string> keys;
    bson_type_t countType;
  } steps[] = {
      {"asset.added", 0, 3, {"_id", "defId", "count", "createTime"}, BSON_TYPE_INT32},
      {"asset.removed", 1, 2, {"_id", "defId", "count", "createTime"}, BSON_TYPE_INT32},
      {"asset.removed", 2, 0, {"_id", "defId", "createTime"}, BSON_TYPE_EOD},
  };
  std::set<ObjectId> seen;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.count);
    RemoveAssets("meshes", step.removeFirst);
    Time before = Time::Now().TruncateToMillis();
    Publish(step.subject, Event("mesh-1", library.Id.Hex()));
    auto snapshots = WaitSnapshots("mesh-1", seen.size() + 1);
    Time after = Time::Now();
    for (const auto& s : snapshots) {
      if (!seen.insert(s.Id).second) continue;
      EXPECT_EQ(s.Count, step.count);
      EXPECT_GE(s.CreateTime, before);
      EXPECT_LE(s.CreateTime, after);
      comm::BsonPtr stored = StoredSnapshot(s.Id);
      EXPECT_EQ(Keys(stored.get()), step.keys);
      EXPECT_EQ(TypeOf(stored.get(), "count"), step.countType);
    }
  }
}

TEST_F(Intake, PrintsTheLibraryTheIdAndTheSnapshot) {
  model::Database library = SeedLibrary({{.Id = "img",
                                          .UserId = "owner",
                                          .Label = "Images",
                                          .Type = model::kTypeImage,
                                          .Collection = "images",
                                          .CreateTime = Time::Now().TruncateToMillis(),
                                          .CategoryIds = std::vector<std::string>{"c1", "c\"2"}}});
  AddAssets("images", 1);
  OutputCapture out;
  Publish("asset.added", Event("img", library.Id.Hex()));
  auto snapshots = WaitSnapshots("img", 1);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_TRUE(out.WaitFor(kDataPrefix));

  std::vector<std::string> writes = out.Writes();
  ASSERT_EQ(writes.size(), 4u) << out.All();
  EXPECT_EQ(writes[0], DumpLine(library));
  EXPECT_EQ(writes[1], "action add id =>\n\"" + snapshots[0].Id.Hex() + "\"\n");
  EXPECT_EQ(writes[2], std::string(34, '-') + "\n");

  // The snapshot as built: id still zero, time at full precision.
  const std::string timeOpen = "time.Time(\"";
  size_t at = writes[3].find(timeOpen);
  ASSERT_NE(at, std::string::npos) << writes[3];
  at += timeOpen.size();
  auto [printed, err] = comm::ParseRFC3339(writes[3].substr(at, writes[3].find('"', at) - at));
  ASSERT_FALSE(err) << writes[3];
  EXPECT_EQ(printed.TruncateToMillis(), snapshots[0].CreateTime);
  AssetCount built{.DefId = "img", .Count = 1, .CreateTime = printed};
  EXPECT_EQ(writes[3], kDataPrefix + comm::Literal(built) + "\n");
}

TEST_F(Intake, TheLastDefinitionWithTheExactIdIsCounted) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "first"},
                                         {.Id = "d", .Collection = "second"},
                                         {.Id = "D", .Collection = "upper"}});
  AddAssets("first", 1);
  AddAssets("second", 2);
  AddAssets("upper", 4);
  struct Case {
    const char* defId;
    int64_t count;
  } cases[] = {{"d", 2}, {"D", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defId);
    Publish("asset.added", Event(c.defId, library.Id.Hex()));
    auto snapshots = WaitSnapshots(c.defId, 1);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].Count, c.count);
  }
}

TEST_F(Intake, EventKeysMatchWithoutRegardToCase) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddAssets("items", 1);
  const std::string id = library.Id.Hex();
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string payloads[] = {
      R"({"DefId":"d","DbId":")" + id + R"("})",
      R"({"defid":"d","dbid":")" + id + R"("})",
      R"({"DEFID":"d","DBID":")" + id + R"(","API":"upload"})",
      R"({"dEfiD":"d","dBiD":")" + upper + R"("})",
  };
  size_t n = 0;
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    Publish("asset.added", payload);
    auto snapshots = WaitSnapshots("d", ++n);
    ASSERT_EQ(snapshots.size(), n);
  }
}

TEST_F(Intake, EventsThatStoreNothing) {
  model::Database library =
      SeedLibrary({{.Id = "d", .Collection = "items"}, {.Id = "marker", .Collection = "marks"}});
  AddAssets("items", 2);
  AddAssets("marks", 1);
  const std::string id = library.Id.Hex();
  const std::string nothing = DumpLine(model::Database{});
  const std::string found = DumpLine(library);

  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> dump;  // none: the message is dropped without output
  } cases[] = {
      {"not JSON", "not json", std::nullopt},
      {"empty data", "", std::nullopt},
      {"cut short", R"({"DefId":"d","DbId":")", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"DefId not text", R"({"DefId":5,"DbId":")" + id + R"("})", std::nullopt},
      {"empty event", R"({"DefId":"","DbId":"","Api":""})", nothing},
      {"DbId too short", Event("d", "xyz"), nothing},
      {"DbId not hex", Event("d", std::string(24, 'z')), nothing},
      {"DbId too long", Event("d", id + "0"), nothing},
      {"unknown library", Event("d", ObjectId::Generate().Hex()), nothing},
      {"unknown definition", Event("nope", id), found},
      {"definition id in another case", Event("MARKER", id), found},
  };
  OutputCapture out;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Publish("asset.added", c.payload);
    if (c.dump) expected.push_back(*c.dump);
  }
  // Events of one subject are handled in order: once the marker is stored,
  // every case before it has been handled.
  Publish("asset.added", Event("marker", id));
  expected.push_back(found);
  WaitSnapshots("marker", 1);
  ASSERT_TRUE(out.WaitFor(kDataPrefix));

  std::vector<std::string> dumps;
  for (const auto& w : out.Writes())
    if (w.starts_with(kDumpPrefix)) dumps.push_back(w);
  EXPECT_EQ(dumps, expected);
  EXPECT_EQ(out.Count(kDataPrefix), 1u);
  EXPECT_EQ(Snapshots().size(), 1u);
}

// Library names that are no database names: the dump and a line naming the
// name, nothing counted or stored.
TEST_F(Intake, ALibraryNameThatIsNoDatabaseNameStoresNothing) {
  for (const std::string name : {"admin", "a$b", "has space"}) {
    SCOPED_TRACE(name);
    model::Database stored{.Id = ObjectId::Generate(), .Name = name, .Assets = std::vector<DbAsset>{{.Id = "d", .Collection = "items"}}};
    auto [id, err] = repo::RepoDbAddDoc(ctx_, "", "database", stored);
    ASSERT_FALSE(err) << err.Message();
    OutputCapture out;
    Publish("asset.added", Event("d", stored.Id.Hex()));
    const std::string refused = "action database name refused => " + comm::QuoteString(name) + "\n";
    ASSERT_TRUE(out.WaitFor(refused)) << out.All();
    EXPECT_EQ(out.Count(kDumpPrefix), 1u);
    EXPECT_EQ(out.Count(kDataPrefix), 0u);
  }
  auto [n, err] = repo::RepoDbCountDoc(ctx_, "admin", "assetcount");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 0);
}

// Collection names that are no collection names: the dump and a line naming
// the name, nothing counted (a name with NUL is not its prefix) or stored.
TEST_F(Intake, ACollectionNameThatIsNoCollectionNameStoresNothing) {
  const std::vector<std::string> refused = {std::string("c\0x", 3), "system.users", "system.js"};
  std::vector<DbAsset> defs;
  for (size_t i = 0; i < refused.size(); ++i) defs.push_back({.Id = "bad" + std::to_string(i), .Collection = refused[i]});
  defs.push_back({.Id = "marker", .Collection = "marks"});
  model::Database library = SeedLibrary(defs);
  AddAssets("c", 2);
  OutputCapture out;
  for (size_t i = 0; i < refused.size(); ++i) Publish("asset.added", Event("bad" + std::to_string(i), library.Id.Hex()));
  Publish("asset.added", Event("marker", library.Id.Hex()));
  WaitSnapshots("marker", 1);
  ASSERT_TRUE(out.WaitFor(kDataPrefix));
  for (const auto& name : refused) {
    SCOPED_TRACE(comm::QuoteString(name));
    EXPECT_EQ(out.Count("action collection name refused => " + comm::QuoteString(name) + "\n"), 1u) << out.All();
  }
  EXPECT_EQ(out.Count(kDumpPrefix), refused.size() + 1);
  EXPECT_EQ(out.Count(kDataPrefix), 1u);
  EXPECT_EQ(Snapshots().size(), 1u);
  std::istringstream text(metrics::Exposition());
  int64_t dropped = 0;
  for (std::string line; std::getline(text, line);)
    if (line.find("reason=\"invalid_collection_name\"") != std::string::npos)
      dropped += static_cast<int64_t>(std::stod(line.substr(line.rfind(' ') + 1)));
  EXPECT_EQ(dropped, static_cast<int64_t>(refused.size()));
}

// The counts made so far by this process, from the metrics.
int64_t CountsMade() {
  std::istringstream text(metrics::Exposition());
  int64_t sum = 0;
  for (std::string line; std::getline(text, line);)
    if (line.rfind("vorl_mongodb_counts_total{", 0) == 0) sum += std::stoll(line.substr(line.rfind(' ') + 1));
  return sum;
}

// A document added and an event published while a count of the collection
// runs: that event's snapshot holds the new document (the running count
// never answers it); events that wait together share the next count.
TEST_F(Intake, AnEventDuringARunningCountIsAnsweredByTheNextCount) {
  constexpr int kDocs = 30000;  // a count that takes a second or more
  model::Database library = SeedLibrary({{.Id = "first", .Collection = "big"},
                                         {.Id = "second", .Collection = "big"},
                                         {.Id = "third", .Collection = "big"}});
  AddManyAssets("big", kDocs);
  const int64_t before = CountsMade();
  Publish("asset.added", Event("first", library.Id.Hex()));
  std::this_thread::sleep_for(300ms);  // its count is running
  AddAssets("big", 1);
  Publish("asset.added", Event("second", library.Id.Hex()));
  Publish("asset.added", Event("third", library.Id.Hex()));
  auto first = WaitSnapshots("first", 1);
  auto second = WaitSnapshots("second", 1);
  auto third = WaitSnapshots("third", 1);
  ASSERT_EQ(first.size() + second.size() + third.size(), 3u);
  EXPECT_TRUE(first[0].Count == kDocs || first[0].Count == kDocs + 1) << first[0].Count;
  EXPECT_EQ(second[0].Count, kDocs + 1);
  EXPECT_EQ(third[0].Count, kDocs + 1);
  EXPECT_LE(CountsMade() - before, 2);
}

// A burst on one definition while documents are added: one snapshot per
// event, in arrival order, each with a count the collection had between
// the first publish and the end, and far fewer counts than events.
TEST_F(Intake, ABurstOnOneDefinitionLeavesOneSnapshotPerEvent) {
  constexpr int kDocs = 5000, kEvents = 200, kAdded = 20;
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddManyAssets("items", kDocs);
  const int64_t before = CountsMade();
  std::thread adder([&] {
    for (int i = 0; i < kAdded; ++i) {
      AddAssets("items", 1);
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    const std::string data = Event("d", library.Id.Hex());
    ASSERT_EQ(natsConnection_Publish(IntakeEnv::Get()->Pub(), "asset.added", data.data(), static_cast<int>(data.size())),
              NATS_OK);
    if (i % 20 == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(IntakeEnv::Get()->Pub(), 5000), NATS_OK);
  adder.join();
  auto snapshots = WaitSnapshots("d", kEvents);
  ASSERT_EQ(snapshots.size(), static_cast<size_t>(kEvents));
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const AssetCount& a, const AssetCount& b) { return a.CreateTime < b.CreateTime; });
  int64_t last = kDocs;
  for (const auto& s : snapshots) {
    EXPECT_GE(s.Count, last);
    EXPECT_LE(s.Count, kDocs + kAdded);
    last = s.Count;
  }
  EXPECT_LT(CountsMade() - before, kEvents / 2);
}

// With sharing off, every event has a count of its own.
TEST_F(Intake, WithSharingOffEveryEventIsCountedOnItsOwn) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddManyAssets("items", 1000);
  bus::DatabaseGate& gate = IntakeEnv::Get()->Gate();
  gate.Open(std::make_shared<db::Store>(mongo_, db::CountSettings{.Parallel = 4, .Share = false}));
  const int64_t before = CountsMade();
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) Publish("asset.added", Event("d", library.Id.Hex()));
  auto snapshots = WaitSnapshots("d", kEvents);
  for (const auto& s : snapshots) EXPECT_EQ(s.Count, 1000);
  EXPECT_EQ(CountsMade() - before, kEvents);
  gate.Open(mongo_);
}

TEST_F(Intake, EveryInstanceStoresItsOwnSnapshot) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}, {.Id = "marker", .Collection = "marks"}});
  AddAssets("items", 2);
  ChildProcess second({BUS_INSTANCE, IntakeEnv::Get()->NatsUrl(), MongoUriWithDb(StackMongoUri(), central_)});
  ASSERT_TRUE(second.WaitForOutput("bus instance ready")) << second.Output();

  Publish("asset.added", Event("d", library.Id.Hex()));
  Publish("asset.added", Event("marker", library.Id.Hex()));
  WaitSnapshots("marker", 2);
  auto snapshots = SnapshotsOf("d");
  ASSERT_EQ(snapshots.size(), 2u);
  for (const auto& s : snapshots) EXPECT_EQ(s.Count, 2);
}

TEST_F(Intake, AnEventBeforeTheDatabaseHandleWaitsForIt) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddAssets("items", 2);
  natsStatistics* raw = nullptr;
  ASSERT_EQ(natsStatistics_Create(&raw), NATS_OK);
  std::unique_ptr<natsStatistics, decltype(&natsStatistics_Destroy)> stats(raw, natsStatistics_Destroy);
  // Messages that reached the service's bus connection.
  auto delivered = [&] {
    uint64_t in = 0;
    natsConnection_GetStats(IntakeEnv::Get()->Bus()->Connection(), stats.get());
    natsStatistics_GetCounts(stats.get(), &in, nullptr, nullptr, nullptr, nullptr);
    return in;
  };
  uint64_t start = delivered();

  bus::DatabaseGate& gate = IntakeEnv::Get()->Gate();
  gate.Open(std::shared_ptr<db::Store>{});
  struct Restore {
    bus::DatabaseGate& gate;
    std::shared_ptr<db::MongoDB> mongo;
    ~Restore() { gate.Open(mongo); }
  } restore{gate, mongo_};
  OutputCapture out;
  Publish("asset.added", Event("d", library.Id.Hex()));
  Publish("asset.removed", Event("d", library.Id.Hex()));
  for (int i = 0; i < 500 && delivered() < start + 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(delivered(), start + 2) << "the bus did not receive both events";
  EXPECT_EQ(out.Count("action"), 0u) << out.All();
  EXPECT_TRUE(Snapshots().empty());

  gate.Open(mongo_);
  auto snapshots = WaitSnapshots("d", 2);
  for (const auto& s : snapshots) EXPECT_EQ(s.Count, 2);
}

// A service bus of one test on a nats-server of its own, with the database
// gate still closed: the first event blocks the intake until Open. Like the
// service's bus it is never closed: once its server is gone it keeps trying
// to reconnect until the process ends.
// The drops of `subject` for `reason` in the metrics exposition; -1 when
// the series is missing.
int64_t DropsExposed(const std::string& subject, const std::string& reason) {
  std::istringstream text(metrics::Exposition());
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("vorl_asset_events_dropped_total{", 0) != 0) continue;
    if (line.find("reason=\"" + reason + "\"") == std::string::npos) continue;
    if (line.find("subject=\"" + subject + "\"") == std::string::npos) continue;
    return static_cast<int64_t>(std::stod(line.substr(line.rfind(' ') + 1)));
  }
  return -1;
}
int64_t SlowConsumerDropsExposed(const std::string& subject) { return DropsExposed(subject, "slow_consumer"); }
// The drops of `subject` for `reason` so far.
int64_t Dropped(const std::string& subject, const std::string& reason) {
  return std::max<int64_t>(0, DropsExposed(subject, reason));
}

struct IntakeRig {
  explicit IntakeRig(conf::NatsConf nats) {
    nats.Url = server.Url();
    nats.MaxReconnect = -1;
    nats.ReconnDelaySecond = 1;
    conf::AppConf app;
    app.Nats = nats;
    intake = std::make_shared<bus::Intake>(app.Nats, gate);
    bus = bus::NewNatsBus(app, intake);
    std::thread([b = bus] { b->Run(); }).detach();
    EXPECT_EQ(natsConnection_ConnectTo(&pub, server.Url().c_str()), NATS_OK);
  }
  ~IntakeRig() {
    if (pub) natsConnection_Destroy(pub);
  }

  void Publish(const std::string& data, int times = 1) {
    for (int i = 0; i < times; ++i)
      ASSERT_EQ(natsConnection_Publish(pub, "asset.added", data.data(), static_cast<int>(data.size())), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(pub, 10000), NATS_OK);
  }

  uint64_t Received() const {
    natsStatistics* raw = nullptr;
    EXPECT_EQ(natsStatistics_Create(&raw), NATS_OK);
    uint64_t in = 0;
    natsConnection_GetStats(bus->Connection(), raw);
    natsStatistics_GetCounts(raw, &in, nullptr, nullptr, nullptr, nullptr);
    natsStatistics_Destroy(raw);
    return in;
  }

  PrivateNats server;
  std::shared_ptr<bus::DatabaseGate> gate = std::make_shared<bus::DatabaseGate>();
  std::shared_ptr<bus::Intake> intake;
  std::shared_ptr<comm::NatsBus> bus;
  natsConnection* pub = nullptr;
};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The sum of the counts of the printed slow-consumer lines, per subject.
std::map<std::string, int64_t> PrintedDrops(const OutputCapture& out) {
  static const std::regex line(R"(slow consumer on (\S+): (\d+) messages dropped\n)");
  std::map<std::string, int64_t> sums;
  for (const auto& w : out.Writes()) {
    std::smatch m;
    if (std::regex_search(w, m, line)) sums[m[1]] += std::stoll(m[2]);
  }
  return sums;
}

// A burst past the pending limit while the intake is blocked, then 100 valid
// events: the client drops from the tail, and every drop is printed and
// counted; whatever was not dropped is stored.
TEST_F(Intake, PlainIntakePrintsAndCountsEveryDrop) {
  model::Database library =
      SeedLibrary({{.Id = "blocker", .Collection = "items"}, {.Id = "valid", .Collection = "items"}});
  AddAssets("items", 1);
  IntakeRig rig({});
  auto subs = rig.intake->Subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  for (natsSubscription* sub : subs) {
    int msgs = 0, bytes = 0;
    ASSERT_EQ(natsSubscription_GetPendingLimits(sub, &msgs, &bytes), NATS_OK);
    EXPECT_EQ(msgs, bus::kPendingMessages);
    EXPECT_EQ(bytes, bus::kPendingBytes);
  }

  OutputCapture out;
  rig.Publish(Event("blocker", library.Id.Hex()));
  rig.Publish("not an event", bus::kPendingMessages);
  rig.Publish(Event("valid", library.Id.Hex()), 100);
  const uint64_t sent = 1 + bus::kPendingMessages + 100;
  ASSERT_TRUE(WaitUntil([&] { return rig.Received() == sent; })) << rig.Received() << " of " << sent;

  rig.gate->Open(mongo_);
  auto clientDropped = [&] {
    int64_t n = 0;
    EXPECT_EQ(natsSubscription_GetDropped(subs[0], &n), NATS_OK);
    return n;
  };
  auto drained = [&] {
    int msgs = -1;
    natsSubscription_GetPending(subs[0], &msgs, nullptr);
    return msgs == 0;
  };
  ASSERT_TRUE(WaitUntil(drained));
  const int64_t dropped = clientDropped();
  EXPECT_GE(dropped, 99);
  const size_t kept = static_cast<size_t>(100 - std::min<int64_t>(dropped, 100));
  WaitSnapshots("blocker", 1);
  if (kept > 0) WaitSnapshots("valid", kept);
  EXPECT_EQ(SnapshotsOf("valid").size(), kept);

  ASSERT_TRUE(WaitUntil([&] { return rig.bus->DroppedMessages() == static_cast<uint64_t>(dropped); }, 10s))
      << rig.bus->DroppedMessages() << " counted, " << dropped << " dropped";
  auto printed = PrintedDrops(out);
  EXPECT_EQ(printed, (std::map<std::string, int64_t>{{"asset.added", dropped}})) << out.All();
  EXPECT_EQ(SlowConsumerDropsExposed("asset.added"), dropped) << metrics::Exposition();
}

// The same burst into the durable intake: nothing is dropped, the 100 valid
// events are stored, and each undecodable one is terminated once and never
// delivered again.
TEST_F(Intake, DurableIntakeKeepsEveryEventOfABurst) {
  model::Database library =
      SeedLibrary({{.Id = "blocker", .Collection = "items"}, {.Id = "valid", .Collection = "items"}});
  AddAssets("items", 1);
  conf::NatsConf settings;
  settings.Stream = "ASSETS_BURST";
  settings.AckWaitSecond = 2;
  IntakeRig rig(settings);
  EXPECT_TRUE(rig.intake->Subscriptions().empty());

  OutputCapture out;
  constexpr int kJunk = 300;
  rig.Publish(Event("blocker", library.Id.Hex()));
  rig.Publish("not an event", kJunk);
  rig.Publish(Event("valid", library.Id.Hex()), 100);
  rig.gate->Open(mongo_);

  WaitSnapshots("blocker", 1);
  auto valid = WaitSnapshots("valid", 100);
  EXPECT_EQ(valid.size(), 100u);
  const std::string terminated = "intake terminate event on asset.added\n";
  ASSERT_TRUE(out.WaitFor(terminated, kJunk)) << out.Count(terminated);
  // Past the ack wait a delivered and unanswered event would come back.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(out.Count(terminated), static_cast<size_t>(kJunk));
  EXPECT_EQ(out.Count("meta NumDelivered 2 "), 0u);
  EXPECT_EQ(SnapshotsOf("valid").size(), 100u);
  EXPECT_EQ(rig.bus->DroppedMessages(), 0u);
}

// Events the durable intake can never store are terminated once, with
// Nats.RetryFailedSecond set as well: never kept, never delivered again.
TEST_F(Intake, DurableIntakeTerminatesEventsThatCanNeverBeStoredOnce) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddAssets("items", 1);
  model::Database badName{.Id = ObjectId::Generate(), .Name = "has space",
                          .Assets = std::vector<DbAsset>{{.Id = "d", .Collection = "items"}}};
  ASSERT_FALSE(repo::RepoDbAddDoc(ctx_, "", "database", badName).err);
  conf::NatsConf settings;
  settings.Stream = "ASSETS_REFUSED";
  settings.AckWaitSecond = 2;
  settings.RetryFailedSecond = 1;
  IntakeRig rig(settings);
  rig.gate->Open(mongo_);
  OutputCapture out;
  const std::string refused[] = {Event("d", ObjectId::Generate().Hex()), Event("nope", library.Id.Hex()),
                                 Event("d", badName.Id.Hex())};
  for (const auto& e : refused) rig.Publish(e);
  rig.Publish(Event("d", library.Id.Hex()));
  WaitSnapshots("d", 1);
  const std::string terminated = "intake terminate event on asset.added\n";
  ASSERT_TRUE(out.WaitFor(terminated, std::size(refused))) << out.All();
  std::this_thread::sleep_for(3500ms);  // past the ack wait and the retry pause
  EXPECT_EQ(out.Count(terminated), std::size(refused));
  EXPECT_EQ(out.Count("intake event left for redelivery"), 0u) << out.All();
  EXPECT_EQ(out.Count(kDumpPrefix), std::size(refused) + 1) << out.All();
}

// Open descriptors of process `pid`.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// A private stack's FerretDB that has no descriptor left for a new
// library's database file (its soft limit lowered to what it holds, plus
// one): the first snapshot of a new library is refused for now. The plain
// intake drops it as failed (or keeps it with a retry pause and stores it
// once the limit is back); the durable intake leaves it unacknowledged, and
// it is stored when delivered again.
TEST(IntakeAtTheStoreDescriptorLimit, ANewLibraryTheStoreCannotOpenIsNotStored) {
  struct Case {
    const char* name;
    std::string stream;
    int64_t retrySecond;
    bool storedLater;
  } cases[] = {
      {"plain", "", 0, false},
      {"plain, retried", "", 1, true},
      {"durable", "ASSETS_NOFILE", 0, true},
  };
  PrivateStack stack;
  pid_t ferret = 0;
  std::ifstream(stack.Dir() + "/mongo.pid") >> ferret;
  ASSERT_GT(ferret, 0);
  struct rlimit usual {};
  ASSERT_EQ(prlimit(ferret, RLIMIT_NOFILE, nullptr, &usual), 0);
  auto setLimit = [&](rlim_t soft) {
    struct rlimit lim = usual;
    lim.rlim_cur = soft;
    ASSERT_EQ(prlimit(ferret, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  };
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] { setLimit(usual.rlim_cur); }};
  const std::string central = UniqueName("nofile_central");
  auto [record, err] = comm::createMongo(MongoUriWithDb(stack.MongoUri(), central));
  ASSERT_FALSE(err) << err.Message();
  auto mongo = std::make_shared<db::MongoDB>(*record);
  repo::RepoSession ctx{nullptr, mongo};
  auto addLibrary = [&](const std::string& name, bool withDatabase) {
    model::Database library{.Id = ObjectId::Generate(), .Name = name,
                            .Assets = std::vector<DbAsset>{{.Id = "d", .Collection = "items"}}};
    EXPECT_FALSE(repo::RepoDbAddDoc(ctx, "", "database", library).err);
    if (withDatabase) {
      EXPECT_FALSE(repo::RepoDbAddDoc(ctx, name, "items", repo::Map{{"n", 1}}).err);
    }
    return library;
  };
  auto snapshots = [&](const std::string& db) { return repo::RepoDbCountDoc(ctx, db, "assetcount").value; };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::NatsConf settings;
    settings.Stream = c.stream;
    settings.AckWaitSecond = 2;
    settings.RetryFailedSecond = c.retrySecond;
    IntakeRig rig(settings);
    rig.gate->Open(mongo);
    std::optional<JsProbe> js;
    if (!c.stream.empty()) js.emplace(rig.server.Url());
    // A library the store has open: its event takes the client connections
    // the next one needs as well.
    const model::Database known = addLibrary(UniqueName("nofile_known"), true);
    rig.Publish(Event("d", known.Id.Hex()));
    ASSERT_TRUE(WaitUntil([&] { return snapshots(known.Name) == 1; }, 15s));
    const model::Database fresh = addLibrary(UniqueName("nofile_new"), false);
    const int64_t droppedBefore = Dropped("asset.added", "mongodb_error");
    setLimit(OpenDescriptors(ferret) + 1);
    OutputCapture out;
    rig.Publish(Event("d", fresh.Id.Hex()));
    if (c.stream.empty() && c.retrySecond == 0) {
      ASSERT_TRUE(WaitUntil([&] { return Dropped("asset.added", "mongodb_error") == droppedBefore + 1; }, 15s))
          << out.All();
      EXPECT_EQ(out.Count("action add id =>\n\"\"\n"), 1u) << out.All();
    } else if (!c.stream.empty()) {
      ASSERT_TRUE(out.WaitFor("intake event left for redelivery on asset.added\n", 1, 15s)) << out.All();
      EXPECT_EQ(out.Count("intake terminate"), 0u) << out.All();
      EXPECT_TRUE(js->WaitStreamMsgs(c.stream, 1, 1s));  // unacknowledged: still in the stream
    } else {
      std::this_thread::sleep_for(2500ms);  // tried again meanwhile, and refused again
      EXPECT_EQ(Dropped("asset.added", "mongodb_error"), droppedBefore) << out.All();
    }
    EXPECT_EQ(snapshots(fresh.Name), 0);
    setLimit(usual.rlim_cur);
    if (c.storedLater) {
      EXPECT_TRUE(WaitUntil([&] { return snapshots(fresh.Name) == 1; }, 15s)) << out.All();
      if (js) {
        EXPECT_TRUE(js->WaitStreamMsgs(c.stream, 0));
      }
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(snapshots(fresh.Name), 0);
    }
  }
}

// A backlog on the durable intake comes in batches by default (up to 256
// events and 1 MiB a request), one event a request with FetchBatch 1; either
// way every event is stored and acknowledged.
TEST_F(Intake, DurableIntakeTakesABacklogInBatchesOrOneAtATime) {
  struct Case {
    const char* name;
    int64_t fetchBatch;
    std::set<int64_t> batches;  // the batch sizes the pull requests ask for
  };
  const Case cases[] = {{"default", 0, {1, 256}}, {"one at a time", 1, {1}}};
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddAssets("items", 1);
  constexpr int kEvents = 50;
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::NatsConf settings;
    settings.Stream = "ASSETS_FETCH";
    settings.FetchBatch = c.fetchBatch;
    IntakeRig rig(settings);
    JsProbe js(rig.server.Url());
    Sniffer next(rig.server.Url(), "$JS.API.CONSUMER.MSG.NEXT.ASSETS_FETCH.vorl-intake");
    // The first event waits for the database handle while the rest come in.
    rig.Publish(Event("d", library.Id.Hex()), kEvents);
    ASSERT_TRUE(js.WaitStreamMsgs("ASSETS_FETCH", kEvents));
    rig.gate->Open(mongo_);
    stored += kEvents;
    WaitSnapshots("d", stored);
    EXPECT_TRUE(js.WaitStreamMsgs("ASSETS_FETCH", 0));

    std::set<int64_t> batches;
    for (const auto& m : next.Msgs()) {
      auto req = boost::json::parse(m.data).as_object();
      const int64_t batch = req.at("batch").to_number<int64_t>();
      batches.insert(batch);
      if (batch > 1) {
        EXPECT_EQ(req.at("max_bytes").to_number<int64_t>(), 1 << 20) << m.data;
      }
    }
    EXPECT_EQ(batches, c.batches);
  }
}

TEST(BusConstructor, UnreachableNatsRaisesAndSubscribesNothing) {
  std::shared_ptr<comm::NatsBus> running = bus::NatsCenter();
  conf::AppConf app;
  app.Nats.Url = "nats://127.0.0.1:" + std::to_string(FreePort());
  OutputCapture out;
  EXPECT_THROW(bus::NewNatsBus(app, std::make_shared<bus::Intake>(app.Nats, std::make_shared<bus::DatabaseGate>())),
               comm::Exception);
  EXPECT_EQ(out.Count("conn to nats failed ====> "), 1u) << out.All();
  EXPECT_EQ(bus::NatsCenter(), running);
}

}  // namespace
