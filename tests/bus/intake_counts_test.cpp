// The intake's count action end to end: each event's snapshot holds the
// count of its moment, the lines it prints, the events that store nothing,
// and counts shared by events that wait together.

#include "tests/bus/intake_fixture.h"

namespace {

using namespace intake_fixture;

TEST_F(Intake, SnapshotsHoldTheCountOfTheMoment) {
  model::Database library = SeedLibrary({{.Id = "mesh-1", .Type = model::kTypeMesh, .Collection = "meshes"}});
  AddAssets("meshes", 3);

  // Each step removes assets first and then publishes, so the expected count is what is left: 3,
  // then 3 - 1 = 2, then 2 - 2 = 0. At zero the stored document has no count key at all, which is
  // why the last row leaves it out of keys and expects BSON_TYPE_EOD as its type.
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
  // Snapshots of earlier steps stay in the database and come back from each wait. The set of ids
  // seen tells how many to wait for (1, 2, then 3) and which one is new.
  std::set<ObjectId> seen;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.count);
    RemoveAssets("meshes", step.removeFirst);
    // The stored time has millisecond precision, so the lower bound is cut to it too. Otherwise a
    // snapshot made within the same millisecond could look older than the event: 5.0007 s is
    // stored as 5.000 s. The upper bound needs no cut, since cutting the stored time can just make
    // it smaller.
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
  // The creation time is cut to milliseconds so that the library read back from the database
  // equals this one and DumpLine gives the same text for both. The quote inside a category id
  // makes the dump show its escaping.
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
  // The snapshot is stored before its id can be printed, so finding it in the database does not
  // mean the printing is over. The data line is the last of the four writes; waiting for it keeps
  // the size check below from running early.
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
  // Moves past the opening quote, so the substring up to the next quote is the bare time text.
  at += timeOpen.size();
  auto [printed, err] = comm::ParseRFC3339(writes[3].substr(at, writes[3].find('"', at) - at));
  ASSERT_FALSE(err) << writes[3];
  // The printed time is finer than the stored one, so they agree after the cut to milliseconds.
  // The test cannot know the moment itself and builds the expected line from the time it has just
  // parsed.
  EXPECT_EQ(printed.TruncateToMillis(), snapshots[0].CreateTime);
  AssetCount built{.DefId = "img", .Count = 1, .CreateTime = printed};
  EXPECT_EQ(writes[3], kDataPrefix + comm::Literal(built) + "\n");
}

TEST_F(Intake, TheLastDefinitionWithTheExactIdIsCounted) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "first"},
                                         {.Id = "d", .Collection = "second"},
                                         {.Id = "D", .Collection = "upper"}});
  // The sizes 1, 2 and 4 give each mix of collections its own sum, so a wrong count shows what was
  // counted: 1 means the first "d" won, 3 that both were added up, 6 that case was ignored.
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
  // The keys vary in case, one payload has an extra key, and the last also writes the hex digits
  // of the library id in upper case.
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
    // The payloads name the same definition, so its snapshots add up: the first must bring the
    // total to 1, the fourth to 4.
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
  // An event whose library is not found still prints a dump, that of a default Database. A dump of
  // the real library therefore shows that the lookup worked and the definition was what failed to
  // match.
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
    // Dumps are expected in publishing order. The five undecodable payloads add none, the next
    // five add the empty library and the last two the real one.
    if (c.dump) expected.push_back(*c.dump);
  }
  // Events of one subject are handled in order: once the marker is stored,
  // every case before it has been handled.
  Publish("asset.added", Event("marker", id));
  // The marker prints a dump as well, which makes eight in total.
  expected.push_back(found);
  WaitSnapshots("marker", 1);
  ASSERT_TRUE(out.WaitFor(kDataPrefix));

  std::vector<std::string> dumps;
  for (const auto& w : out.Writes())
    if (w.starts_with(kDumpPrefix)) dumps.push_back(w);
  EXPECT_EQ(dumps, expected);
  // One data line and one snapshot, both the marker's, show that none of the twelve cases got as
  // far as a count.
  EXPECT_EQ(out.Count(kDataPrefix), 1u);
  EXPECT_EQ(Snapshots().size(), 1u);
}

// Library names that are no database names: the dump and a line naming the
// name, nothing counted or stored.
TEST_F(Intake, ALibraryNameThatIsNoDatabaseNameStoresNothing) {
  for (const std::string name : {"admin", "a$b", "has space"}) {
    SCOPED_TRACE(name);
    // The record is written straight to the central database, so the name reaches the intake
    // exactly as given here.
    model::Database stored{.Id = ObjectId::Generate(), .Name = name, .Assets = std::vector<DbAsset>{{.Id = "d", .Collection = "items"}}};
    auto [id, err] = repo::RepoDbAddDoc(ctx_, "", "database", stored);
    ASSERT_FALSE(err) << err.Message();
    // A fresh capture for each name lets the counts below be exact for that one event.
    OutputCapture out;
    Publish("asset.added", Event("d", stored.Id.Hex()));
    const std::string refused = "action database name refused => " + comm::QuoteString(name) + "\n";
    ASSERT_TRUE(out.WaitFor(refused)) << out.All();
    EXPECT_EQ(out.Count(kDumpPrefix), 1u);
    EXPECT_EQ(out.Count(kDataPrefix), 0u);
  }
  // "admin" is a usable database on a MongoDB server, so a snapshot could really have been written
  // there; counting shows that none was.
  auto [n, err] = repo::RepoDbCountDoc(ctx_, "admin", "assetcount");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 0);
}

// Collection names that are no collection names: the dump and a line naming
// the name, nothing counted (a name with NUL is not its prefix) or stored.
TEST_F(Intake, ACollectionNameThatIsNoCollectionNameStoresNothing) {
  // The explicit length keeps the NUL and the x; built from the plain literal, the string would
  // end at "c".
  const std::vector<std::string> refused = {std::string("c\0x", 3), "system.users", "system.js"};
  std::vector<DbAsset> defs;
  for (size_t i = 0; i < refused.size(); ++i) defs.push_back({.Id = "bad" + std::to_string(i), .Collection = refused[i]});
  defs.push_back({.Id = "marker", .Collection = "marks"});
  model::Database library = SeedLibrary(defs);
  // Gives the collection "c" two documents, so a name cut at its NUL would find something to count
  // and leave a snapshot.
  AddAssets("c", 2);
  OutputCapture out;
  for (size_t i = 0; i < refused.size(); ++i) Publish("asset.added", Event("bad" + std::to_string(i), library.Id.Hex()));
  Publish("asset.added", Event("marker", library.Id.Hex()));
  // The marker goes out last on the same subject, so its snapshot means the refused events before
  // it have been handled.
  WaitSnapshots("marker", 1);
  ASSERT_TRUE(out.WaitFor(kDataPrefix));
  for (const auto& name : refused) {
    SCOPED_TRACE(comm::QuoteString(name));
    EXPECT_EQ(out.Count("action collection name refused => " + comm::QuoteString(name) + "\n"), 1u) << out.All();
  }
  // Three refused events and the marker give four dumps, but just the marker gives a data line.
  EXPECT_EQ(out.Count(kDumpPrefix), refused.size() + 1);
  EXPECT_EQ(out.Count(kDataPrefix), 1u);
  EXPECT_EQ(Snapshots().size(), 1u);
  std::istringstream text(metrics::Exposition());
  // Adds up the matching series, whatever their other labels, taking the number after the last
  // space of each line. No starting value is subtracted, so the sum covers such drops in the whole
  // process so far.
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
  // Matching at position 0 skips the HELP and TYPE lines that also hold the metric's name. The
  // series are summed over their labels: two lines ending in 3 and 4 give 7.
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
  // The counter runs for the whole process, so the test compares against its value from before the
  // first event.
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
  // The first count was already running when the document was added, so it may or may not have met
  // it: 30000 and 30001 are both right.
  EXPECT_TRUE(first[0].Count == kDocs || first[0].Count == kDocs + 1) << first[0].Count;
  // These events came after the insert, so 30000 here would mean they were answered by the count
  // that was already running.
  EXPECT_EQ(second[0].Count, kDocs + 1);
  EXPECT_EQ(third[0].Count, kDocs + 1);
  // One count for the first event and one shared by the other two; a third would mean that the
  // waiting events were counted apart.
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
    // Publishes on the connection without a flush for each event, so events pile up at the intake;
    // the single flush after the loop makes sure the server has them.
    ASSERT_EQ(natsConnection_Publish(IntakeEnv::Get()->Pub(), "asset.added", data.data(), static_cast<int>(data.size())),
              NATS_OK);
    if (i % 20 == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(IntakeEnv::Get()->Pub(), 5000), NATS_OK);
  adder.join();
  auto snapshots = WaitSnapshots("d", kEvents);
  ASSERT_EQ(snapshots.size(), static_cast<size_t>(kEvents));
  // Snapshots created in the same millisecond compare equal, and the stable sort leaves those in
  // the order they were read.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const AssetCount& a, const AssetCount& b) { return a.CreateTime < b.CreateTime; });
  // Documents are just added during the burst, so in order of time the counts may repeat but never
  // fall, from 5000 up to at most 5020.
  int64_t last = kDocs;
  for (const auto& s : snapshots) {
    EXPECT_GE(s.Count, last);
    EXPECT_LE(s.Count, kDocs + kAdded);
    last = s.Count;
  }
  // With 200 events this asks for fewer than 100 counts, a loose bound that still fails if events
  // are counted one by one.
  EXPECT_LT(CountsMade() - before, kEvents / 2);
}

// With sharing off, every event has a count of its own.
TEST_F(Intake, WithSharingOffEveryEventIsCountedOnItsOwn) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}});
  AddManyAssets("items", 1000);
  bus::DatabaseGate& gate = IntakeEnv::Get()->Gate();
  // Puts a store on the same database handle behind the gate, with sharing off and up to four
  // counts in parallel.
  gate.Open(std::make_shared<db::Store>(mongo_, db::CountSettings{.Parallel = 4, .Share = false}));
  const int64_t before = CountsMade();
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) Publish("asset.added", Event("d", library.Id.Hex()));
  auto snapshots = WaitSnapshots("d", kEvents);
  for (const auto& s : snapshots) EXPECT_EQ(s.Count, 1000);
  // Exactly 20: a smaller number would mean that some events still shared a count.
  EXPECT_EQ(CountsMade() - before, kEvents);
  // The gate belongs to the environment the tests share, so the usual store has to be put back for
  // those that follow.
  gate.Open(mongo_);
}

TEST_F(Intake, EveryInstanceStoresItsOwnSnapshot) {
  model::Database library = SeedLibrary({{.Id = "d", .Collection = "items"}, {.Id = "marker", .Collection = "marks"}});
  AddAssets("items", 2);
  // The child gets the same NATS server and the same central database, so both instances receive
  // the events and look up the same library. Its ready line must be awaited: it is printed once
  // the subscriptions are at the server, and an event published earlier could miss them.
  ChildProcess second({BUS_INSTANCE, IntakeEnv::Get()->NatsUrl(), MongoUriWithDb(StackMongoUri(), central_)});
  ASSERT_TRUE(second.WaitForOutput("bus instance ready")) << second.Output();

  Publish("asset.added", Event("d", library.Id.Hex()));
  Publish("asset.added", Event("marker", library.Id.Hex()));
  // Two marker snapshots mean one from each instance. As each handles a subject in order, both are
  // then done with "d", and its snapshots can be read without waiting, so a surplus one would show
  // too.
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
  // An empty store makes the gate hold events back again, as before the database handle exists.
  gate.Open(std::shared_ptr<db::Store>{});
  // Puts the store back even when an ASSERT leaves the test early; later tests would otherwise
  // find the gate still without one.
  struct Restore {
    bus::DatabaseGate& gate;
    std::shared_ptr<db::MongoDB> mongo;
    ~Restore() { gate.Open(mongo); }
  } restore{gate, mongo_};
  OutputCapture out;
  Publish("asset.added", Event("d", library.Id.Hex()));
  Publish("asset.removed", Event("d", library.Id.Hex()));
  // Waits at most 500 times 10 ms, about 5 s, for both messages to reach the connection.
  for (int i = 0; i < 500 && delivered() < start + 2; ++i) std::this_thread::sleep_for(10ms);
  // Without this check the two below would also pass if the events had simply not arrived yet.
  ASSERT_GE(delivered(), start + 2) << "the bus did not receive both events";
  EXPECT_EQ(out.Count("action"), 0u) << out.All();
  EXPECT_TRUE(Snapshots().empty());

  gate.Open(mongo_);
  // The two events came on different subjects, and each must leave a snapshot once the gate opens,
  // which shows that waiting lost neither.
  auto snapshots = WaitSnapshots("d", 2);
  for (const auto& s : snapshots) EXPECT_EQ(s.Count, 2);
}

}  // namespace
