// The intake under bursts and refusals: the plain intake's drops printed
// and counted, the durable intake keeping and terminating events, a store
// out of descriptors, backlogs in batches, and a bus that cannot connect.

#include "tests/bus/intake_fixture.h"

namespace {

using namespace intake_fixture;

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

// A service bus of one test on a nats-server of its own, with the database
// gate still closed: the first event blocks the intake until Open. Like the
// service's bus it is never closed: once its server is gone it keeps trying
// to reconnect until the process ends.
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
// counted; whatever was not dropped is stored. Run at the limit of
// Nats.PendingMessages: 65,536.
TEST_F(Intake, PlainIntakePrintsAndCountsEveryDrop) {
  model::Database library =
      SeedLibrary({{.Id = "blocker", .Collection = "items"}, {.Id = "valid", .Collection = "items"}});
  AddAssets("items", 1);
  conf::NatsConf limited;
  limited.PendingMessages = bus::kPendingMessages;
  IntakeRig rig(limited);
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

// A burst of 70,000 events, more than 65,536, published while the intake
// waits for its store (as at start-up): with the default pending limit every
// one of them is kept and stored, none dropped.
TEST_F(Intake, PlainIntakeKeepsABurstPastTheOldPendingLimit) {
  model::Database library = SeedLibrary({{.Id = "burst", .Collection = "items"}});
  AddAssets("items", 1);
  IntakeRig rig({});
  for (natsSubscription* sub : rig.intake->Subscriptions()) {
    int msgs = 0;
    ASSERT_EQ(natsSubscription_GetPendingLimits(sub, &msgs, nullptr), NATS_OK);
    EXPECT_EQ(msgs, bus::kSubscriptionPendingMessages);
  }
  constexpr int kBurst = 70'000;
  const int64_t droppedBefore = Dropped("asset.added", "slow_consumer");
  rig.Publish(Event("burst", library.Id.Hex()), kBurst);
  ASSERT_TRUE(WaitUntil([&] { return rig.Received() == kBurst; })) << rig.Received() << " of " << kBurst;
  rig.gate->Open(mongo_);
  auto stored = [&] { return repo::RepoDbCountDoc(ctx_, lib_, "assetcount").value; };
  EXPECT_TRUE(WaitUntil([&] { return stored() >= kBurst; }, 120s)) << stored() << " stored";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stored(), kBurst);
  EXPECT_EQ(rig.bus->DroppedMessages(), 0u);
  EXPECT_EQ(Dropped("asset.added", "slow_consumer"), droppedBefore) << metrics::Exposition();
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

// A backlog on the durable intake comes in batches by default (up to 1,024
// events and 1 MiB a request), one event a request with FetchBatch 1; either
// way every event is stored and acknowledged.
TEST_F(Intake, DurableIntakeTakesABacklogInBatchesOrOneAtATime) {
  struct Case {
    const char* name;
    int64_t fetchBatch;
    std::set<int64_t> batches;  // the batch sizes the pull requests ask for
  };
  const Case cases[] = {{"default", 0, {1, 1024}}, {"one at a time", 1, {1}}};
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
