// vorl-load-library: a library file stored and read back through the
// service's two routes, a second load refused or replaced, and files that
// are refused without writing anything.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e_api/service_fixture.h"
#include "tests/support/servers.h"
#include "tests/unit_shell/temp_dir.h"

namespace {

// Runs the loader as a separate process against the database of a running service, then checks its
// exit status, its output and what the service's routes answer. Load writes the JSON to a
// temporary file and collects the Outcome, while Counts and History turn the two routes' replies
// into strings that can be compared whole. Every lookup goes by this one id, so a second load in
// the same service meets the library stored by the first.
const std::string kId = "65a0000000000000000000aa";

struct Outcome {
  // Stays -1 when the wait yields no exit status, so a loader that hangs cannot pass for one that
  // refused with 1.
  int status = -1;
  std::string out, err;
};

Outcome Load(const VorlService& svc, const std::string& json, bool replace = false) {
  // Must outlive the process: it holds the input file and is also the working directory. It is
  // destroyed only after Wait has returned and the output has been copied.
  TempDir dir;
  WriteFile(dir / "library.json", json);
  std::vector<std::string> argv = {VORL_LOAD_LIBRARY, MongoUriWithDb(StackMongoUri(), svc.CentralDb()),
                                   dir / "library.json"};
  if (replace) argv.push_back("--replace");
  Process p(argv, dir.Path());
  auto status = p.Wait(std::chrono::seconds(60));
  return {status.value_or(-1), p.Out(), p.Err()};
}

// A library of two definitions in database `db`: `chairs` placeholder chairs,
// two photos given as documents, and the snapshots `snapshots` (JSON list).
std::string LibraryFile(const std::string& db, int chairs, const std::string& snapshots) {
  // The chairs are given as a number and the photos as a list, so one file covers both forms a
  // collection may take. With chairs = 4 the loader reports 4 + 2 = 6 documents. The second
  // photo's size uses the $numberLong form of MongoDB's extended JSON.
  return R"({"library":{"_id":")" + kId + R"(","name":")" + db +
         R"(","label":"Shop","assets":[
            {"id":"def-chairs","label":"Chairs","type":10,"collection":"mesh_chairs"},
            {"id":"def-photos","label":"Photos","type":20,"collection":"image_photos"}]},
         "collections":{"mesh_chairs":)" +
         std::to_string(chairs) + R"(,"image_photos":[{"name":"a.png"},{"name":"b.png","size":{"$numberLong":"12"}}]},
         "assetcount":)" + snapshots + "}";
}

std::string Counts(const VorlService& svc) {
  return boost::json::serialize(Envelope(svc.Get("/stat/asset/info/types/" + kId)));
}

// The history of the whole of 2026 at a step of one minute: defId:count@time, newest first.
std::string History(const VorlService& svc) {
  auto env = Envelope(svc.Get("/stat/asset/info", HistoryBody(kId, 60, "2026-01-01 00:00:00", "2027-01-01 00:00:00")));
  // A refused request gives back the whole envelope instead of an empty string, so a failed
  // comparison shows the service's error.
  if (env["errorNo"] != 200) return boost::json::serialize(env);
  std::string out;
  for (const auto& type : env["result"].as_object().at("types").as_array()) {
    for (const auto& t : type.as_object().at("times").as_array()) {
      // The at() lookups throw when a key is missing, so a reply of another shape fails the test
      // rather than leaving a gap in the string.
      const auto& o = t.as_object();
      out += std::string(o.at("defId").as_string()) + ":" + std::to_string(o.at("count").as_int64()) + "@" +
             std::string(o.at("createTime").as_string()) + " ";
    }
  }
  return out;
}

TEST(LoadLibrary, StoredLibraryIsServedAndASecondLoadIsRefusedOrReplaces) {
  VorlService svc;
  const std::string db = svc.LibraryDb();
  Outcome first = Load(svc, LibraryFile(db, 4, R"([
      {"defId":"def-chairs","count":2,"createTime":"2026-12-01T10:00:00Z"},
      {"defId":"def-chairs","count":4,"createTime":"2026-12-02T10:00:00Z"}])"));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("library " + kId + " stored: 2 definitions, 6 documents, 2 snapshots"), std::string::npos)
      << first.out;
  // The whole reply is compared, including the empty material and env3d lists, and the same string
  // is used again after the refused load to show that nothing moved.
  const std::string counts =
      R"({"errorNo":200,"result":{"mesh":[{"defItemNum":4,"defName":"Chairs","defKey":"mesh_chairs"}],)"
      R"("image":[{"defItemNum":2,"defName":"Photos","defKey":"image_photos"}],"material":[],"env3d":[]},"errorDesc":""})";
  EXPECT_EQ(Counts(svc), counts);
  // The two snapshots lie a day apart, far more than the one-minute step, so both appear, the
  // later one first.
  EXPECT_EQ(History(svc), "def-chairs:4@2026-12-02T10:00:00Z def-chairs:2@2026-12-01T10:00:00Z ");

  // The same id again: refused, and nothing changes.
  Outcome again = Load(svc, LibraryFile(db, 9, "[]"));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("library " + kId + " exists (--replace replaces it)"), std::string::npos) << again.err;
  EXPECT_EQ(Counts(svc), counts);

  // --replace: the old collections and snapshots go with the old document.
  Outcome replaced = Load(svc, LibraryFile(db, 1, R"([{"defId":"def-photos","count":2,"createTime":"2026-12-03T10:00:00Z"}])"),
                          true);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // The count falls from 4 to 1: chairs left over from the first load would make it 5.
  EXPECT_NE(Counts(svc).find(R"({"defItemNum":1,"defName":"Chairs")"), std::string::npos) << Counts(svc);
  // Neither chair snapshot of the first load may remain; the photo snapshot is the only entry.
  EXPECT_EQ(History(svc), "def-photos:2@2026-12-03T10:00:00Z ");
}

TEST(LoadLibrary, FilesThatCannotBeStoredWriteNothing) {
  VorlService svc;
  const std::string db = svc.LibraryDb();
  // Left without its closing brace on purpose: a case either appends more library fields and then
  // closes it, or closes it at once and goes on with collections or assetcount.
  const std::string lib = R"({"_id":")" + kId + R"(","name":")" + db + R"(")";
  struct Case {
    std::string json;
    std::string message;
  };
  // The cases run from text that does not parse, through the library's own fields and its
  // definitions, to the collections and snapshots. Each message is matched as a substring of the
  // error output, so it need not be the full line.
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
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // One service is shared by all the cases, so a single check at the end covers every case that
  // uses kId: had one of them stored its library, this route would not answer that the asset data
  // is empty.
  EXPECT_EQ(Envelope(svc.Get("/stat/asset/info/types/" + kId))["errorDesc"], "资产数据为空");
}

}  // namespace
