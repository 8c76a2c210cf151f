// The documents and the repository operations against the MongoDB of the
// stack (VORL_MONGO_URI).

#include "db/repo/repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "comm/bson.h"
#include "comm/json.h"
#include "db/db.h"
#include "db/failure.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "tests/support/bson_probe.h"
#include "tests/support/mongo_cleanup.h"
#include "tests/support/servers.h"

#if defined(__SANITIZE_THREAD__)
// The C driver synchronises its shared topology with atomics that
// ThreadSanitizer cannot see (it is not instrumented), so its own accesses
// show as races even in canonical single-pool use.
extern "C" const char* __tsan_default_suppressions() {
  // Each line is one suppression, and a pattern is also matched against library names. A race
  // report with one of these libraries in its stacks is dropped, while races entirely within the
  // project's code are still reported.
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}
#endif

namespace {

using comm::BsonMap;
using comm::ObjectId;
using comm::Time;
using model::AssetCount;
using repo::Map;

// Gives each test two databases with names of their own, a central one and a library, so that
// tests can't see each other's documents. Both are dropped at the end.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver must be initialised before its other calls. Repeating this for each test is
    // harmless, as it takes effect once.
    mongoc_init();
    central_ = UniqueName("central");
    lib_ = UniqueName("lib");
    // The option is joined with "&", so the URI must already have a query part. Five seconds lets
    // a missing server fail the test sooner than the driver's default of thirty.
    std::string text = MongoUriWithDb(StackMongoUri(), central_) + "&serverSelectionTimeoutMS=5000";
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
    ASSERT_NE(uri, nullptr) << error.message;
    mongoc_client_pool_t* raw = mongoc_client_pool_new(uri);
    // The pool keeps its own copy of the URI, so this one can go.
    mongoc_uri_destroy(uri);
    // Has to be set before the first client is taken from the pool. Version 2 marks errors sent by
    // the server as such, which sets their codes apart from the driver's own.
    mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
    mongo_ = std::make_shared<db::MongoDB>(std::make_shared<comm::MongoPool>(raw), central_);
    ctx_ = {comm::Context::Make(), mongo_};
  }

  void TearDown() override {
    // A failed assertion in SetUp returns before the handle is made, and TearDown still runs.
    if (!mongo_) return;
    DropMongoDatabases(*mongo_, {central_, lib_});
  }

  // The stored document with id `id`, as the server holds it.
  comm::BsonPtr Stored(const std::string& dbname, const std::string& coll, const ObjectId& id) {
    // Reads with the driver itself, not through the repository functions under test, so the stored
    // types and keys can be examined before any decoding.
    auto c = mongo_->GetDbCollection(dbname, coll).Open();
    comm::BsonPtr filter = comm::NewBson();
    comm::BsonAppendValue(filter.get(), "_id", id);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.Raw(), filter.get(), nullptr, nullptr);
    const bson_t* doc = nullptr;
    comm::BsonPtr out = comm::NewBson();
    // The cursor owns the document and frees it, so its content is copied out. When nothing
    // matches, the result stays an empty document.
    if (mongoc_cursor_next(cursor, &doc)) bson_concat(out.get(), doc);
    bson_error_t error;
    // mongoc_cursor_next returns false both at the end and on failure; this call tells the two
    // apart.
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    return out;
  }

  // Takes records as well as plain maps and returns the id as text. A failure is recorded but does
  // not stop the test.
  std::string Insert(const std::string& dbname, const std::string& coll, const auto& doc) {
    auto [id, err] = repo::RepoDbAddDoc(ctx_, dbname, coll, doc);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }

  std::string central_, lib_;
  std::shared_ptr<db::MongoDB> mongo_;
  repo::RepoSession ctx_;
};

// Checks both sides of the storage: the raw document for keys and types, then the record read
// back. A count of 0 leaves no key behind yet still reads as 0, and the time returns cut from
// 123456789 ns to 123 ms.
TEST_F(RepoTest, AssetCountRoundTrip) {
  struct Case {
    int64_t count;
    bson_type_t stored;
    std::set<std::string> keys;
  } cases[] = {
      {3000000000, BSON_TYPE_INT64, {"_id", "defId", "count", "createTime"}},
      {2147483647, BSON_TYPE_INT32, {"_id", "defId", "count", "createTime"}},
      {7, BSON_TYPE_INT32, {"_id", "defId", "count", "createTime"}},
      {0, BSON_TYPE_EOD, {"_id", "defId", "createTime"}},
  };
  Time now = Time::FromUnix(1666258510, 123456789);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    AssetCount in{.DefId = "def1", .Count = c.count, .CreateTime = now};
    // The record carries no id of its own, so the one returned was generated on insertion.
    std::string id = Insert(lib_, "assetcount", in);
    ASSERT_TRUE(ObjectId::IsValidHex(id)) << id;
    EXPECT_EQ(ObjectId::FromHex(id).Hex(), id);  // lowercase
    EXPECT_FALSE(ObjectId::FromHex(id).IsZero());

    comm::BsonPtr stored = Stored(lib_, "assetcount", ObjectId::FromHex(id));
    EXPECT_EQ(Keys(stored.get()), c.keys);
    EXPECT_EQ(TypeOf(stored.get(), "count"), c.stored);
    EXPECT_EQ(TypeOf(stored.get(), "createTime"), BSON_TYPE_DATE_TIME);

    AssetCount out;
    // The id is passed as text. This works because the single-document search turns it into an
    // object id.
    auto [found, err] = repo::RepoSeachDoc(ctx_, {.Db = lib_, .CollectName = "assetcount", .Query = {{"_id", id}}}, out);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(found);
    EXPECT_EQ(out.Id.Hex(), id);
    EXPECT_EQ(out.DefId, "def1");
    EXPECT_EQ(out.Count, c.count);
    EXPECT_EQ(out.CreateTime, now.TruncateToMillis());
    EXPECT_EQ(out.CreateTime.FormatRFC3339Nano(), "2022-10-20T09:35:10.123Z");
  }
}

// Fills the record deeply, with nested categories and two assets, one of them sparse with a type
// beyond 32 bits. The times hold no fraction finer than a millisecond; otherwise the comparison at
// the end would fail on what storage cuts off.
TEST_F(RepoTest, DatabaseRoundTrip) {
  model::Database in;
  in.Id = ObjectId::Generate();
  in.UserId = "u1";
  in.Name = lib_;
  in.Label = "My library";
  in.CreateTime = Time::FromUnix(1666258510, 5000000);
  in.Categories = std::make_shared<comm::DbCategory>();
  in.Categories->Id = ObjectId::Generate();
  in.Categories->UserId = ObjectId::Generate();
  in.Categories->Scope = "s";
  in.Categories->UpdateTime = Time::FromUnix(1666258511);
  comm::CategoryNode leaf{.Id = "c2", .Type = "t", .Name = "leaf", .Value = "v"};
  comm::CategoryNode top{.Id = "c1", .Name = "top"};
  top.Children = std::vector{leaf};
  in.Categories->Categories = std::vector{top};
  model::DbAsset mesh{.Id = "d1", .UserId = "u1", .Label = "Meshes", .Type = model::kTypeMesh, .Collection = "mesh1"};
  mesh.CreateTime = Time::FromUnix(1666258000);
  mesh.CategoryIds = std::vector<std::string>{"c1", "c2"};
  model::DbAsset odd{.Id = "d2", .Type = 5000000000, .Collection = "other"};
  in.Assets = std::vector{mesh, odd};

  // An empty database name means the central one, and an id already set is kept and returned.
  EXPECT_EQ(Insert("", "database", in), in.Id.Hex());
  EXPECT_TRUE(mongo_->Databases().empty());  // the default database is not cached

  model::Database out;
  auto [found, err] = repo::RepoSeachDoc(ctx_, {.CollectName = "database", .Query = {{"_id", in.Id.Hex()}}}, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(found);
  EXPECT_EQ(comm::ToJson(out).value, comm::ToJson(in).value);
}

TEST_F(RepoTest, DatabaseWithoutAssetsOrName) {
  ObjectId id = ObjectId::Generate();
  // Inserted as a map so that the document holds exactly these two keys.
  Insert("", "database", Map{{"_id", id}, {"label", "bare"}});
  model::Database out;
  // Reading must clear what the record held before, or this name would pass for stored data.
  out.Name = "left over";
  auto [found, err] = repo::RepoSeachDoc(ctx_, {.CollectName = "database", .Query = {{"_id", id}}}, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(found);
  EXPECT_EQ(out.Label, "bare");
  EXPECT_EQ(out.Name, "");
  EXPECT_FALSE(out.Assets.has_value());
  // The name is empty here, which selects the central database and not an error.
  EXPECT_EQ(mongo_->GetDbCollection(out.Name, "x").DbName(), central_);
}

// The single-document search turns text of 24 hex digits, in either case, into an object id. Other
// text is searched for as it is, which finds nothing but is not an error. Counting and listing
// leave the text alone.
TEST_F(RepoTest, TextualIdIsConvertedOnlyByFindOne) {
  std::string id = Insert(lib_, "assetcount", AssetCount{.DefId = "a", .Count = 1});
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Case {
    const char* name;
    comm::BsonValue value;
    bool found;
  } cases[] = {
      {"hex text", id, true},
      {"upper-case hex text", upper, true},
      {"23 digits", id.substr(1), false},
      {"24 non-hex", std::string(24, 'z'), false},
      {"empty text", "", false},
      {"object id", ObjectId::FromHex(id), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetCount out;
    auto [found, err] = repo::RepoSeachDoc(ctx_, {.Db = lib_, .CollectName = "assetcount", .Query = {{"_id", c.value}}}, out);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(found, c.found);
  }

  // MongoDB never finds text equal to an object id, so the unconverted query counts 0 while the
  // same id as an ObjectId counts 1.
  auto [n, err] = repo::RepoDbCountDoc(ctx_, lib_, "assetcount", {{"_id", id}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(repo::RepoDbCountDoc(ctx_, lib_, "assetcount", {{"_id", ObjectId::FromHex(id)}}).value, 1);

  std::vector<AssetCount> out;
  ASSERT_FALSE(repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = "assetcount", .Query = {{"_id", id}}}, out));
  EXPECT_TRUE(out.empty());
}

// Counting and listing drop a condition whose value is empty text, so a query with nothing else
// matches all three documents, and one with count 2 beside it matches one. Zero numbers and empty
// lists remain conditions: no document has count 0, and $in with an empty list matches nothing.
TEST_F(RepoTest, EmptyTextIsDroppedOnlyByCountAndFindMany) {
  Insert(lib_, "c", AssetCount{.DefId = "a", .Count = 1});
  Insert(lib_, "c", AssetCount{.DefId = "b", .Count = 2});
  // Inserted as a map, because a record would leave the empty text out and no document would hold
  // it.
  Insert(lib_, "c", Map{{"defId", ""}, {"count", 3}});  // a field that holds empty text

  struct Case {
    const char* name;
    Map query;
    int64_t count;
  } cases[] = {
      {"no query", {}, 3},
      {"only empty text", {{"defId", ""}}, 3},
      {"empty text beside a condition", {{"defId", ""}, {"count", 2}}, 1},
      {"zero number kept", {{"count", 0}}, 0},
      {"empty list kept", {{"defId", BsonMap{{"$in", comm::BsonArray{}}}}}, 0},
      {"text", {{"defId", "a"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [n, err] = repo::RepoDbCountDoc(ctx_, lib_, "c", c.query);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(n, c.count);
    std::vector<AssetCount> out;
    ASSERT_FALSE(repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = "c", .Query = c.query}, out));
    EXPECT_EQ(static_cast<int64_t>(out.size()), c.count);
  }

  AssetCount one;
  // The single-document search keeps the empty text as a condition, so it finds the third document
  // and not just the first one inserted.
  auto [found, err] = repo::RepoSeachDoc(ctx_, {.Db = lib_, .CollectName = "c", .Query = {{"defId", ""}}}, one);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(found);
  EXPECT_EQ(one.Count, 3);
}

// Adds 35 documents with counts 1 to 35, 18 marked odd and 17 even, which makes three full pages
// of ten and a short one of five.
class RepoPagingTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so it must be checked here
    // before the unset handle is used.
    if (HasFatalFailure()) return;
    for (int i = 1; i <= 35; ++i)
      Insert(lib_, "assetcount", AssetCount{.DefId = i % 2 ? "odd" : "even", .Count = i});
  }

  std::vector<int64_t> Counts(const repo::PageSearchOptions& para) {
    std::vector<AssetCount> out;
    comm::Error err = repo::RepoDocsSearch(ctx_, para, out);
    EXPECT_FALSE(err) << err.Message();
    std::vector<int64_t> counts;
    for (const auto& r : out) counts.push_back(r.Count);
    return counts;
  }
};

// Includes both ends and runs in either direction: Range(35, 26) gives ten values, from 35 down.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) v.push_back(i);
  return v;
}

// Pages count from 1 and skip (page - 1) * size documents, so page 3 of size 10 skips 20 and
// starts at 21. A page past the end is empty, not an error. A size of zero or less turns paging
// off, and then even a negative page does no harm.
TEST_F(RepoPagingTest, PagesAndSort) {
  comm::BsonDoc up{{"count", 1}}, down{{"count", -1}};
  struct Case {
    const char* name;
    int64_t page, size;
    comm::BsonDoc sort;
    std::vector<int64_t> want;
  } cases[] = {
      {"page 3 of 10", 3, 10, up, Range(21, 30)},
      {"last, short page", 4, 10, up, Range(31, 35)},
      {"past the end", 5, 10, up, {}},
      {"size 0 ignores the page", 3, 0, up, Range(1, 35)},
      {"negative size ignores the page", -2, -1, up, Range(1, 35)},
      {"descending", 1, 10, down, Range(35, 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Counts({.Db = lib_, .CollectName = "assetcount", .Page = c.page, .Size = c.size, .Sort = c.sort}), c.want);
  }
}

// A sort is an ordered document, unlike a query map, which sorts its keys. With defId first, the
// even counts lead, as 34, 32, 30, and 1 comes last. If the keys were put in alphabetical order,
// count would lead and the result would begin 35, 34, 33.
TEST_F(RepoPagingTest, SortKeysKeepTheirOrder) {
  auto counts = Counts({.Db = lib_, .CollectName = "assetcount", .Sort = {{"defId", 1}, {"count", -1}}});
  ASSERT_EQ(counts.size(), 35u);
  EXPECT_EQ(std::vector<int64_t>(counts.begin(), counts.begin() + 3), (std::vector<int64_t>{34, 32, 30}));
  EXPECT_EQ(counts.back(), 1);
}

// Without a sort the server picks the order, so the test doesn't check it. Sorting the collected
// counts and comparing them with 1 to 35 reveals a document that is missing as well as one
// returned twice.
TEST_F(RepoPagingTest, NaturalOrderPagesCoverEveryDocumentOnce) {
  std::vector<int64_t> all;
  for (int page = 1; page <= 4; ++page) {
    auto counts = Counts({.Db = lib_, .CollectName = "assetcount", .Page = page, .Size = 10});
    EXPECT_EQ(counts.size(), page < 4 ? 10u : 5u);
    all.insert(all.end(), counts.begin(), counts.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, Range(1, 35));
}

// Page 0 of size 10 works out to a skip of -10, which is sent on as it is and refused by the
// server. The caller's list must come through a failed search unchanged.
TEST_F(RepoPagingTest, NegativeSkipIsTheServersErrorAndLeavesOutAlone) {
  std::vector<AssetCount> out(1, AssetCount{.DefId = "kept"});
  comm::Error err = repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = "assetcount", .Page = 0, .Size = 10}, out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("skip"), std::string::npos) << err.Message();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].DefId, "kept");
}

// With an operation bound, the server ends a find or a count that runs
// longer and the error says so; without one, both run to the end.
TEST_F(RepoTest, FindsAndCountsEndAtTheOperationBound) {
  // Enough documents that neither the count nor the sorted find is expected to finish within the 1
  // ms bound.
  constexpr int kDocs = 20000;
  // The helper returns the error as text, so an empty result means that all were added.
  ASSERT_EQ(AddDocsInBulk(*mongo_, lib_, "many", kDocs), "");
  struct Case {
    int64_t bound_ms;
    bool ends;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}}) {
    SCOPED_TRACE(c.bound_ms);
    // Shares the fixture's client but has options of its own, so the bound applies to this handle
    // alone. A bound of 0 means none.
    auto bounded = std::make_shared<db::MongoDB>(mongo_->Client, central_, db::MongoOptions{.OperationTimeoutMs = c.bound_ms});
    repo::RepoSession session{comm::Context::Make(), bounded};
    auto [n, countErr] = repo::RepoDbCountDoc(session, lib_, "many");
    int seen = 0;
    // Sorted, so that the server reads them all before its first batch.
    const repo::PageSearchOptions sorted{.Db = lib_, .CollectName = "many", .Sort = {{"i", -1}}};
    // Returning an empty error lets the iteration go on to the next document.
    comm::Error findErr = repo::RepoDocsEach(session, sorted, [&](const bson_t*) {
      ++seen;
      return comm::Error();
    });
    EXPECT_EQ(static_cast<bool>(countErr), c.ends) << countErr.Message();
    EXPECT_EQ(static_cast<bool>(findErr), c.ends) << findErr.Message();
    if (!c.ends) {
      EXPECT_EQ(n, kDocs);
      EXPECT_EQ(seen, kDocs);
    } else {
      // MaxTimeMSExpired, from the server: worth trying again later.
      ASSERT_TRUE(countErr.From());
      EXPECT_EQ(countErr.From()->code, 50u) << countErr.Message();
      EXPECT_EQ(db::ClassifyFailure(countErr), db::Failure::kTransient);
    }
  }
}

// Results are first read into plain maps to see exactly which keys came back. Naming defId twice
// does no harm, and MongoDB adds _id unless told not to.
TEST_F(RepoTest, ProjectionReturnsListedFieldsAndId) {
  Insert(lib_, "assetcount", AssetCount{.DefId = "d", .Count = 4, .CreateTime = Time::Now()});
  std::vector<BsonMap> out;
  comm::Error err = repo::RepoDocsSearch(
      ctx_, {.Db = lib_, .CollectName = "assetcount", .Project = {"defId", "count", "defId"}}, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.size(), 1u);
  std::set<std::string> keys;
  for (const auto& [k, v] : out[0]) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"_id", "defId", "count"}));

  model::Database lib{.Id = ObjectId::Generate(), .Name = lib_, .Label = "hidden"};
  lib.Assets = std::vector{model::DbAsset{.Id = "x"}};
  Insert("", "database", lib);
  model::Database got;
  // The same with a record: fields that were not listed stay at their zero values, so a projected
  // record can't tell "empty" from "not asked for".
  auto [found, err2] =
      repo::RepoSeachDoc(ctx_, {.CollectName = "database", .Query = {{"_id", lib.Id}}, .Project = {"name"}}, got);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_TRUE(found);
  EXPECT_EQ(got.Id, lib.Id);
  EXPECT_EQ(got.Name, lib_);
  EXPECT_EQ(got.Label, "");
  EXPECT_FALSE(got.Assets.has_value());
}

// A collection that does not exist behaves like an empty one for all three reads. The list starts
// with two elements to show that a successful search replaces its content even when it finds
// nothing.
TEST_F(RepoTest, NoMatchIsAnEmptyListNotAnError) {
  Insert(lib_, "assetcount", AssetCount{.DefId = "d", .Count = 1});
  struct Case {
    const char* name;
    std::string coll;
    Map query;
  } cases[] = {
      {"no document matches", "assetcount", {{"defId", "none"}}},
      {"collection does not exist", "missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AssetCount> out(2);
    comm::Error err = repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = c.coll, .Query = c.query}, out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(out.empty());
    auto [n, cerr] = repo::RepoDbCountDoc(ctx_, lib_, c.coll, c.query);
    ASSERT_FALSE(cerr) << cerr.Message();
    EXPECT_EQ(n, 0);
    AssetCount one;
    auto [found, ferr] = repo::RepoSeachDoc(ctx_, {.Db = lib_, .CollectName = c.coll, .Query = c.query}, one);
    EXPECT_FALSE(ferr);
    EXPECT_FALSE(found);
  }
}

// The stored count is text, so decoding fails and the error names the field. The single-document
// search then also reports not found, so callers must look at the error first to tell this from a
// plain miss.
TEST_F(RepoTest, StoredValueOfTheWrongTypeIsADecodingError) {
  Insert(lib_, "assetcount", Map{{"defId", "d"}, {"count", "many"}});
  AssetCount one;
  auto [found, err] = repo::RepoSeachDoc(ctx_, {.Db = lib_, .CollectName = "assetcount"}, one);
  EXPECT_FALSE(found);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("count"), std::string::npos) << err.Message();

  std::vector<AssetCount> out(1, AssetCount{.DefId = "kept"});
  // The list keeps its old content here too, so a document that can't be decoded must not leave a
  // partly filled result.
  EXPECT_TRUE(repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = "assetcount"}, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].DefId, "kept");
}

// The returned id is text whatever its stored type: an object id as hex, text unchanged, the
// number 42 as "42".
TEST_F(RepoTest, InsertedIdText) {
  ObjectId given = ObjectId::Generate();
  struct Case {
    const char* name;
    Map doc;
    std::string want;
  } cases[] = {
      {"object id", {{"_id", given}, {"a", 1}}, given.Hex()},
      {"text id", {{"_id", "custom"}}, "custom"},
      {"number id", {{"_id", 42}}, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Insert(lib_, "ids", c.doc), c.want);
  }
  // The loop above already stored this id, so the insertion fails and the id returned is empty.
  auto [id, err] = repo::RepoDbAddDoc(ctx_, lib_, "ids", Map{{"_id", "custom"}});
  EXPECT_TRUE(err);  // duplicate key
  EXPECT_EQ(id, "");
}

// Five documents one minute apart, at minutes 0 to 4 with counts 1 to 5. The window runs from
// minute 1 to minute 3 with both ends included, so counts 2, 3 and 4 remain; with strict bounds it
// would be 3 alone.
TEST_F(RepoTest, TimeWindowWithInclusiveBounds) {
  Time base = Time::FromUnix(1666258500);
  for (int i = 0; i < 5; ++i)
    Insert(lib_, "assetcount", AssetCount{.DefId = "d", .Count = i + 1, .CreateTime = base.Add(std::chrono::minutes(i))});
  Map query{{"$and", comm::BsonArray{BsonMap{{"createTime", BsonMap{{"$lte", base.Add(std::chrono::minutes(3))}}}},
                                     BsonMap{{"createTime", BsonMap{{"$gte", base.Add(std::chrono::minutes(1))}}}}}}};
  std::vector<AssetCount> out;
  ASSERT_FALSE(repo::RepoDocsSearch(ctx_, {.Db = lib_, .CollectName = "assetcount", .Query = query,
                                           .Project = {"defId", "createTime", "count"}, .Sort = {{"count", 1}}},
                                    out));
  std::vector<int64_t> counts;
  for (const auto& r : out) counts.push_back(r.Count);
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 3, 4}));
}

// Eight threads share one database handle, and four of them work on each of two collections. A
// lost insertion would make the total fall short of 80.
TEST_F(RepoTest, ConcurrentOperationsOnSharedHandle) {
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::thread> threads;
  // One slot per thread, allocated up front, so no two threads write the same element and no lock
  // is needed. The results are checked after the joins.
  std::vector<comm::Error> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      repo::RepoSession ctx{comm::Context::Make(), mongo_};
      for (int i = 0; i < kRounds && !errors[t]; ++i) {
        errors[t] = repo::RepoDbAddDoc(ctx, lib_, "c" + std::to_string(t % 2), AssetCount{.Count = 1}).err;
        if (!errors[t]) errors[t] = repo::RepoDbCountDoc(ctx, lib_, "c" + std::to_string(t % 2)).err;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(repo::RepoDbCountDoc(ctx_, lib_, "c0").value + repo::RepoDbCountDoc(ctx_, lib_, "c1").value,
            kThreads * kRounds);
  // The threads ask for the library database at the same time, yet the handle must end up with a
  // single cached entry for it.
  EXPECT_EQ(mongo_->Databases().size(), 1u);
}

}  // namespace
