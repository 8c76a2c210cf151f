// vorl-load-library: a library file stored and read back through the
// service's two routes, a second load refused or replaced, and files that
// are refused without writing anything.

#include <gtest/gtest.h>

#include <chrono>
#include <mongoc/mongoc.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/api/service_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

// 24 hexadecimal digits, the form the loader demands of library._id. LibraryFile stores under this
// id, and Counts and History ask for it.
const std::string kId = "65a0000000000000000000aa";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// flags: more arguments; env: more environment ("NAME=value").
Outcome Load(const VorlService& svc, const std::string& json, bool replace = false,
             const std::vector<std::string>& flags = {}, const std::vector<std::string>& env = {}) {
  // The directory goes when Load returns, so the loader has to be done with the file by then; that
  // is why Load waits for it here.
  TempDir dir;
  WriteFile(dir / "library.json", json);
  // The loader writes to the central database that svc reads, so its work can be checked through
  // the service's routes.
  std::vector<std::string> argv = {VORL_LOAD_LIBRARY, MongoUriWithDb(StackMongoUri(), svc.CentralDb()),
                                   dir / "library.json"};
  if (replace) argv.push_back("--replace");
  argv.insert(argv.end(), flags.begin(), flags.end());
  Process p(argv, dir.Path(), env);
  // A loader still running after 60 s gives -1, which cannot be taken for the 0 of a load or the 1
  // of a refusal.
  auto status = p.Wait(std::chrono::seconds(60));
  return {status.value_or(-1), p.Out(), p.Err()};
}

// A library of two definitions in database `db`: `chairs` placeholder chairs,
// two photos given as documents, and the snapshots `snapshots` (JSON list).
std::string LibraryFile(const std::string& db, int chairs, const std::string& snapshots) {
  // Shows both forms a collection can take: a number for so many placeholder documents, or a list
  // of the documents themselves. `snapshots` is pasted in as it is, so it has to be valid JSON,
  // "[]" for none. With chairs = 4 the file holds 4 + 2 = 6 documents.
  return R"({"library":{"_id":")" + kId + R"(","name":")" + db +
         R"(","label":"Shop","assets":[
            {"id":"def-chairs","label":"Chairs","type":10,"collection":"mesh_chairs"},
            {"id":"def-photos","label":"Photos","type":20,"collection":"image_photos"}]},
         "collections":{"mesh_chairs":)" +
         std::to_string(chairs) + R"(,"image_photos":[{"name":"a.png"},{"name":"b.png","size":{"$numberLong":"12"}}]},
         "assetcount":)" + snapshots + "}";
}

// The whole reply as text, so tests that compare it exactly also depend on the order of its
// members.
std::string Counts(const VorlService& svc) {
  return boost::json::serialize(Envelope(svc.Get("/stat/asset/info/types/" + kId)));
}

// The history of the whole of 2026 at a step of one minute: defId:count@time, newest first.
std::string History(const VorlService& svc, const std::string& id = kId) {
  auto env = Envelope(svc.Get("/stat/asset/info", HistoryBody(id, 60, "2026-01-01 00:00:00", "2027-01-01 00:00:00")));
  // An error reply is returned as its JSON instead of a history, so a failed comparison prints
  // what the service said.
  if (env["errorNo"] != 200) return boost::json::serialize(env);
  std::string out;
  for (const auto& type : env["result"].as_object().at("types").as_array()) {
    for (const auto& t : type.as_object().at("times").as_array()) {
      const auto& o = t.as_object();
      // Each entry ends in a space, the last one too, which is why the expected strings end in
      // one.
      out += std::string(o.at("defId").as_string()) + ":" + std::to_string(o.at("count").as_int64()) + "@" +
             std::string(o.at("createTime").as_string()) + " ";
    }
  }
  return out;
}

TEST(LoadLibrary, StoredLibraryIsServedAndASecondLoadIsRefusedOrReplaces) {
  VorlService svc;
  const std::string db = svc.LibraryDb();
  // Gives the loader a way to the history index's Redis; a load with neither this, REDIS nor
  // --no-index is refused.
  const std::vector<std::string> nats = {"--nats", svc.NatsUrl()};
  Outcome first = Load(svc, LibraryFile(db, 4, R"([
      {"defId":"def-chairs","count":2,"createTime":"2026-12-01T10:00:00Z"},
      {"defId":"def-chairs","count":4,"createTime":"2026-12-02T10:00:00Z"}])"), false, nats);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The 6 documents are the 4 chairs and the 2 photos.
  EXPECT_NE(first.out.find("library " + kId + " stored: 2 definitions, 6 documents, 2 snapshots"), std::string::npos)
      << first.out;
  const std::string counts =
      R"({"errorNo":200,"result":{"mesh":[{"defItemNum":4,"defName":"Chairs","defKey":"mesh_chairs"}],)"
      R"("image":[{"defItemNum":2,"defName":"Photos","defKey":"image_photos"}],"material":[],"env3d":[]},"errorDesc":""})";
  EXPECT_EQ(Counts(svc), counts);
  EXPECT_EQ(History(svc), "def-chairs:4@2026-12-02T10:00:00Z def-chairs:2@2026-12-01T10:00:00Z ");

  // The same id again: refused, and nothing changes.
  Outcome again = Load(svc, LibraryFile(db, 9, "[]"));
  EXPECT_EQ(again.status, 1);
  // This load was given no --nats, yet the expected complaint is about the existing library: the
  // loader must look for the id before it asks for the index's Redis.
  EXPECT_NE(again.err.find("library " + kId + " exists (--replace replaces it)"), std::string::npos) << again.err;
  EXPECT_EQ(Counts(svc), counts);

  // --replace: the old collections and snapshots go with the old document.
  Outcome replaced = Load(svc, LibraryFile(db, 1, R"([{"defId":"def-photos","count":2,"createTime":"2026-12-03T10:00:00Z"}])"),
                          true, nats);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // The chairs went from 4 to 1: the old collection was replaced, not added to.
  EXPECT_NE(Counts(svc).find(R"({"defItemNum":1,"defName":"Chairs")"), std::string::npos) << Counts(svc);
  // Both chair snapshots are gone, although the new file has none for chairs to overwrite them
  // with.
  EXPECT_EQ(History(svc), "def-photos:2@2026-12-03T10:00:00Z ");
}

TEST(LoadLibrary, FilesThatCannotBeStoredWriteNothing) {
  VorlService svc;
  const std::string db = svc.LibraryDb();
  // The object is left open on purpose, without its closing brace, so that a case can either add
  // "assets" to it or close it at once.
  const std::string lib = R"({"_id":")" + kId + R"(","name":")" + db + R"(")";
  struct Case {
    std::string json;
    std::string message;
  };
  // The cases run from text that does not parse, through the library's own fields and its
  // definitions, to collections and snapshots. Each spoils one thing and keeps what comes before
  // it valid, so that the loader gets as far as the check whose message is expected.
  const Case cases[] = {
      {"not json", "not JSON"},
      {"[]", R"(expected an object with "library")"},
      {R"({"collections":{}})", R"(expected an object with "library")"},
      {R"({"library":{"_id":")" + kId + R"("}})", "library.name: the library's database name is required"},
      {R"({"library":{"_id":")" + kId + R"(","name":"admin"}})", R"(invalid library database name "admin")"},
      {R"({"library":{"_id":"xyz","name":")" + db + R"("}})", "library._id: 24 hexadecimal digits"},
      {R"({"library":)" + lib + R"(,"assets":[{"id":"d","label":"no collection","type":10}]}})",
       R"(every definition needs an "id" and a "collection")"},
      {R"({"library":)" + lib + R"(,"assets":"none"}})", "library"},
      {R"({"library":)" + lib + R"(},"collections":{"c":"many"}})", "collections.c: a count or a list of objects"},
      {R"({"library":)" + lib + R"(},"collections":{"c":[1]}})", "collections.c: a list of objects"},
      {R"({"library":)" + lib + R"(},"assetcount":[{"count":1,"createTime":"2026-12-01T00:00:00Z"}]})",
       R"(every snapshot needs a "defId" and a "createTime")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Outcome o = Load(svc, c.json);
    // Exactly 1, not merely nonzero: a loader that hung would give -1 and must not pass for a
    // refusal.
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // One look after the loop covers the cases that use kId, since a library stored by one of them
  // would still be there and change this answer.
  EXPECT_EQ(Envelope(svc.Get("/stat/asset/info/types/" + kId))["errorDesc"], "资产数据为空");
}

long IndexAnswers(const VorlService& svc) {
  const std::string text = svc.Get("/metrics").body;
  // The newline in front ties the match to the start of a line, so the name inside a comment line
  // of the metrics is not taken. A series that is absent counts as 0.
  const std::string series = "\nvorl_history_requests_total{source=\"index\"} ";
  size_t at = text.find(series);
  return at == std::string::npos ? 0 : std::stol(text.substr(at + series.size()));
}

// The history, once the index answers it (when it does within 30 s: the
// answer of the last try otherwise, marked).
std::string HistoryFromTheIndex(const VorlService& svc, const std::string& id = kId) {
  std::string got;
  // 150 tries with 200 ms between them make the 30 s, plus the time of the requests.
  for (int i = 0; i < 150; ++i) {
    // The answer itself does not tell its source, so the counter is read before and after the
    // request: if it grew, the index answered. This holds only while nobody else asks this service
    // for histories at the same time.
    const long before = IndexAnswers(svc);
    got = History(svc, id);
    if (IndexAnswers(svc) > before) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The mark makes the string differ from any expected history, so a right answer from MongoDB
  // still fails the test, and the text shows why.
  return "(not from the index) " + got;
}

// A library loaded, indexed, then stored again by the loader with other
// snapshots: every answer after that, the index's included, is the new
// record's. The Redis is the one of REDIS here.
TEST(LoadLibrary, ALibraryStoredAgainIsNotAnsweredFromTheOldIndex) {
  struct Case {
    const char* name;
    bool replace;  // else the library's document and snapshots are removed by hand first
  };
  for (const Case c : {Case{"--replace", true}, Case{"a first load of a database the index has seen", false}}) {
    SCOPED_TRACE(c.name);
    // The Redis is shared with tests running in parallel, so each round has its own key prefix.
    // The service and the loader must be given the same one, or the loader would clear marks that
    // this service never reads.
    const std::string prefix = UniqueName("hll") + ":";
    VorlService svc({.extra_yaml = "History:\n  KeyPrefix: \"" + prefix + "\"\n  LeaseSeconds: 1\n"});
    const std::string db = svc.LibraryDb();
    const std::vector<std::string> redis = {"REDIS=" + StackRedisAddr() + "#0"};
    auto load = [&](const std::string& json, bool replace) {
      return Load(svc, json, replace, {"--history-prefix", prefix}, redis);
    };
    Outcome first = load(LibraryFile(db, 1, R"([
        {"defId":"def-chairs","count":1,"createTime":"2026-12-01T10:00:00Z"},
        {"defId":"def-chairs","count":2,"createTime":"2026-12-02T10:00:00Z"}])"), false);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string old = "def-chairs:2@2026-12-02T10:00:00Z def-chairs:1@2026-12-01T10:00:00Z ";
    EXPECT_EQ(History(svc), old);  // from MongoDB, and the backfill is asked for
    // The old record has to be in the index before the second load; otherwise there would be
    // nothing stale to serve and the test would prove nothing.
    EXPECT_EQ(HistoryFromTheIndex(svc), old);

    if (!c.replace) {
      // Deleting the library's document makes the next load a first load, which needs no
      // --replace. Redis is left as it is, so the index still holds the old snapshots when the
      // loader runs.
      auto lease = db::Collection(svc.Mongo().Handle()->Client, svc.CentralDb(), "database").Open();
      // An empty filter, which matches every document. BSON_INITIALIZER keeps it on the stack, so
      // it needs no bson_destroy.
      bson_t all = BSON_INITIALIZER;
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_delete_many(lease.Raw(), &all, nullptr, nullptr, &error)) << error.message;
      auto snapshots = db::Collection(svc.Mongo().Handle()->Client, db, "assetcount").Open();
      ASSERT_TRUE(mongoc_collection_drop(snapshots.Raw(), &error)) << error.message;
    }
    Outcome again = load(LibraryFile(db, 1, R"([
        {"defId":"def-photos","count":7,"createTime":"2026-12-05T10:00:00Z"}])"), c.replace);
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string now = "def-photos:7@2026-12-05T10:00:00Z ";
    // Asked straight after the load, when a stale index would show at once; the next check waits
    // until the index has answered with the new record.
    EXPECT_EQ(History(svc), now);
    EXPECT_EQ(HistoryFromTheIndex(svc), now);
  }
}

// The demo stores its sample library when the central database lacks it:
// a library of that database name that the index had seen (removed by hand
// since) is not answered from the old index afterwards.
TEST(LoadLibrary, TheDemoStoringItsLibraryLeavesNoStaleIndex) {
  const std::string prefix = UniqueName("hdemo") + ":";
  VorlService svc({.extra_yaml = "History:\n  KeyPrefix: \"" + prefix + "\"\n  LeaseSeconds: 1\n"});
  // The demo is expected to store its library under this id, as its output line below shows; the
  // old library takes the same id and database name so that the demo's one falls on what the index
  // has seen.
  const std::string demoId = "64d0a11ce0000000000de301";
  model::Database library;
  library.Id = comm::ObjectId::FromHex(demoId);
  library.Name = svc.CentralDb() + "_demo";
  library.Assets = {{Definition("old-def", "Old", 10, "old")}};
  svc.Mongo().AddLibrary(library);
  model::AssetCount old;
  old.DefId = "old-def";
  old.Count = 3;
  old.CreateTime = comm::Time::FromUnixMillis(1798192800000);  // 2026-12-25T10:00:00Z
  svc.Mongo().AddSnapshots(library.Name, {old});
  const std::string before = "old-def:3@2026-12-25T10:00:00Z ";
  EXPECT_EQ(History(svc, demoId), before);
  EXPECT_EQ(HistoryFromTheIndex(svc, demoId), before);

  {
    // The block ends the use of both collections before the demo starts. As above, only MongoDB is
    // emptied and the index keeps its old entries.
    auto central = db::Collection(svc.Mongo().Handle()->Client, svc.CentralDb(), "database").Open();
    bson_t all = BSON_INITIALIZER;
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_delete_many(central.Raw(), &all, nullptr, nullptr, &error)) << error.message;
    auto snapshots = db::Collection(svc.Mongo().Handle()->Client, library.Name, "assetcount").Open();
    ASSERT_TRUE(mongoc_collection_drop(snapshots.Raw(), &error)) << error.message;
  }
  TempDir dir;
  Process demo({VORL_DEMO, svc.NatsUrl(), MongoUriWithDb(StackMongoUri(), svc.CentralDb()), "3600",
                "--history-prefix", prefix},
               dir.Path());
  // Waits for the line and not for an exit, because the demo goes on running after it has stored
  // the library.
  EXPECT_TRUE(demo.WaitForOut("demo library " + demoId, std::chrono::seconds(60))) << demo.Out() << demo.Err();
  const std::string now = History(svc, demoId);
  // The demo's own snapshots are not spelled out here. It is enough that the old definition is
  // gone, that something from December 2026 is there, and that the index then gives the same
  // history.
  EXPECT_EQ(now.find("old-def"), std::string::npos) << now;
  EXPECT_NE(now.find("@2026-12-"), std::string::npos) << now;
  EXPECT_EQ(HistoryFromTheIndex(svc, demoId), now);
  // SIGKILL cannot be caught, so the demo ends whatever it is doing; the Wait after it collects
  // the process before its directory is removed.
  demo.Signal(SIGKILL);
  demo.Wait(std::chrono::seconds(10));
  // The test made up this database name itself, so it also drops the database.
  svc.Mongo().DropDatabases({library.Name});
}

// Without a way to reach the index's Redis the loader writes nothing and
// says why, unless --no-index says that no service indexes this MongoDB.
TEST(LoadLibrary, WithoutTheIndexsRedisNothingIsWrittenUnlessNoIndexIsGiven) {
  VorlService svc;
  const std::string db = svc.LibraryDb();
  const std::string file = LibraryFile(db, 1, R"([{"defId":"def-chairs","count":1,"createTime":"2026-12-01T10:00:00Z"}])");
  struct Case {
    const char* name;
    std::vector<std::string> flags, env;
    std::string message;
  };
  // Three ways to fail: no Redis named, one named on a port where nothing should be listening, and
  // a REDIS that cannot be parsed. The last also passes a good --nats, so a malformed REDIS must
  // be reported and not passed over in favour of the other way.
  const Case cases[] = {
      {"no way given", {}, {}, "no Redis of the history index to reach: give --nats URL or REDIS"},
      {"a Redis that does not answer", {}, {"REDIS=127.0.0.1:" + std::to_string(FreePort()) + "#0"},
       "take the history index's mark of \"" + db + "\" away"},
      {"a malformed REDIS", {"--nats", svc.NatsUrl()}, {"REDIS=nonsense"}, "REDIS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Load(svc, file, false, c.flags, c.env);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Checked after each case because all of them load the same file: a library left by one would
    // make the next fail for being there already.
    EXPECT_EQ(Envelope(svc.Get("/stat/asset/info/types/" + kId))["errorDesc"], "资产数据为空");
  }
  // The same file now loads without --replace, which also confirms that the refused loads left
  // nothing under its id.
  Outcome o = Load(svc, file, false, {"--no-index"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(History(svc), "def-chairs:1@2026-12-01T10:00:00Z ");
}

}  // namespace
