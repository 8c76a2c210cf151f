// The per-definition counts endpoint over HTTP.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/api/service_fixture.h"

namespace {

// One service is given four libraries, and the reply for each is compared first as exact text and
// then list by list. Definitions land in a list by their type: 10 in mesh, 20 in image, 30 in
// material, 40 in env3d, and other types in none. Each entry carries the live document count of
// the definition's collection, which a last request checks by adding documents after the first
// replies. Collections are filled before the library record is added, and its returned id forms
// the request path.
TEST(AssetCounts, CountsEveryDefinitionByType) {
  VorlService svc;

  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{
      Definition("d1", "mesh one", 10, "meshes"),
      Definition("d2", "image one", 20, "images"),
      Definition("d3", "skipped", 50, "other"),
      Definition("d4", "mesh missing", 10, "not_created"),
      Definition("d5", "material a", 30, "shared"),
      Definition("d6", "material b", 30, "shared"),
      Definition("d7", "mesh two", 10, "meshes2"),
  }};
  // The collections get different sizes (3, 2, 5, 4, 1), so a count taken from the wrong
  // collection shows. "not_created" gets no documents here and has to count as 0, not fail the
  // request.
  svc.Mongo().AddDocs(library.Name, "meshes", 3);
  svc.Mongo().AddDocs(library.Name, "images", 2);
  svc.Mongo().AddDocs(library.Name, "other", 5);
  svc.Mongo().AddDocs(library.Name, "shared", 4);
  svc.Mongo().AddDocs(library.Name, "meshes2", 1);
  std::string id = svc.Mongo().AddLibrary(library);

  model::Database none;
  none.Name = svc.LibraryDb();
  none.Assets = {{Definition("e1", "only type 50", 50, "x")}};
  svc.Mongo().AddDocs(none.Name, "x", 2);
  std::string noneId = svc.Mongo().AddLibrary(none);

  // One definition of each listed type, one of another type between them.
  model::Database four;
  // The types are stored as 40, 30, 60, 20, 10, so the lists cannot come out right by following
  // the stored order. The type 60 definition shares "envs" with the type 40 one; if it leaked into
  // a list, it would appear as an extra entry with count 1.
  four.Name = svc.LibraryDb();
  four.Assets = {{
      Definition("f40", "env one", 40, "envs"),
      Definition("f30", "material one", 30, "materials"),
      Definition("f60", "not listed", 60, "envs"),
      Definition("f20", "image one", 20, "images"),
      Definition("f10", "mesh one", 10, "meshes"),
  }};
  svc.Mongo().AddDocs(four.Name, "envs", 1);
  svc.Mongo().AddDocs(four.Name, "materials", 2);
  svc.Mongo().AddDocs(four.Name, "images", 3);
  svc.Mongo().AddDocs(four.Name, "meshes", 4);
  std::string fourId = svc.Mongo().AddLibrary(four);

  model::Database bare;  // no "assets" at all
  bare.Name = svc.LibraryDb();
  std::string bareId = svc.Mongo().AddLibrary(bare);

  // A list without entries is still present as an empty array, even for a library that has no
  // assets.
  const std::string kEmpty = R"({"mesh":[],"image":[],"material":[],"env3d":[]})";
  struct Case {
    std::string id;
    std::string result;
  };
  const Case cases[] = {
      {id,
       R"({"mesh":[{"defItemNum":3,"defName":"mesh one","defKey":"meshes"},)"
       R"({"defItemNum":0,"defName":"mesh missing","defKey":"not_created"},)"
       R"({"defItemNum":1,"defName":"mesh two","defKey":"meshes2"}],)"
       R"("image":[{"defItemNum":2,"defName":"image one","defKey":"images"}],)"
       R"("material":[{"defItemNum":4,"defName":"material a","defKey":"shared"},)"
       R"({"defItemNum":4,"defName":"material b","defKey":"shared"}],)"
       R"("env3d":[]})"},
      {noneId, kEmpty},
      {bareId, kEmpty},
      {fourId,
       R"({"mesh":[{"defItemNum":4,"defName":"mesh one","defKey":"meshes"}],)"
       R"("image":[{"defItemNum":3,"defName":"image one","defKey":"images"}],)"
       R"("material":[{"defItemNum":2,"defName":"material one","defKey":"materials"}],)"
       R"("env3d":[{"defItemNum":1,"defName":"env one","defKey":"envs"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Query and body are ignored.
    HttpReply reply = svc.Get("/stat/asset/info/types/" + c.id + "?dbId=x", R"({"dbId":"y"})");
    boost::json::object env = Envelope(reply);
    EXPECT_EQ(env["errorNo"], 200) << reply.body;
    EXPECT_EQ(env["errorDesc"], "");
    // Comparing text also pins the order of the keys and, within a list, the stored order of the
    // definitions.
    EXPECT_EQ(boost::json::serialize(env["result"]), c.result);
    // List by list, so that a definition in the wrong list is named.
    boost::json::value want = boost::json::parse(c.result);
    for (const char* list : {"mesh", "image", "material", "env3d"}) {
      // The is_object check keeps as_object from throwing when the result has another shape; the
      // null pointer then fails the assertion with the list's name.
      const boost::json::value* got = env["result"].is_object() ? env["result"].as_object().if_contains(list) : nullptr;
      ASSERT_NE(got, nullptr) << list;
      EXPECT_EQ(*got, want.at(list)) << list;
    }
  }

  // The counts are current: a new document shows at once.
  svc.Mongo().AddDocs(library.Name, "not_created", 2);
  boost::json::object env = Envelope(svc.Get("/stat/asset/info/types/" + id));
  // Entry 1 of mesh is "mesh missing", after "mesh one"; it goes from 0 to 2, so the earlier reply
  // was not reused.
  EXPECT_EQ(env["result"].at("mesh").at(1).at("defItemNum"), 2) << env;
}

}  // namespace
