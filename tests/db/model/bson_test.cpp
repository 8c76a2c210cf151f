// The BSON codec of the records and their JSON forms, without a server.

#include "comm/bson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "comm/json.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "tests/support/bson_probe.h"

namespace {

using comm::BsonMap;
using comm::BsonPtr;
using comm::Time;

// Canonical extended JSON names the BSON type of a number, as in {"$numberInt": "5"} against
// {"$numberLong": "5"}, so comparing this text checks stored types as well as values. libbson
// allocates the string; it is copied first and then released with bson_free.
std::string Json(const bson_t* doc) {
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

// Writes a count, checks the type it was stored with and reads it back. The cases sit on both
// sides of the 32-bit limits: 2147483647 is stored as int32 and 2147483648 as int64, and likewise
// -2147483648 and -2147483649. BSON_TYPE_EOD stands for a key that is not in the document.
TEST(BsonIntegers, WidthFollowsValue) {
  struct Case {
    int64_t count;
    bson_type_t type;
  } cases[] = {
      {1, BSON_TYPE_INT32},
      {-1, BSON_TYPE_INT32},
      {2147483647, BSON_TYPE_INT32},
      {2147483648, BSON_TYPE_INT64},
      {-2147483648LL, BSON_TYPE_INT32},
      {-2147483649LL, BSON_TYPE_INT64},
      {std::numeric_limits<int64_t>::max(), BSON_TYPE_INT64},
      {0, BSON_TYPE_EOD},  // zero is left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    model::AssetCount in;
    in.Count = c.count;
    BsonPtr doc = comm::ToBson(in);
    EXPECT_EQ(TypeOf(doc.get(), "count"), c.type);
    // A new record, so for the zero case the 0 has to come from a document that has no count key
    // at all.
    model::AssetCount out;
    ASSERT_FALSE(comm::BsonRead(doc.get(), out));
    EXPECT_EQ(out.Count, c.count);
  }
}

// A reader has to take what other writers may have stored. Either integer width is accepted, and
// so is a double if it is whole and in range: 12.0 reads as 12, while 1.5 and 1e30 are errors.
// Null and a missing key both give 0. Text is refused even when it holds digits.
TEST(BsonIntegers, ReadAcceptsEitherWidthAndWholeDoubles) {
  struct Case {
    const char* json;
    int64_t want;
    bool fails;
  } cases[] = {
      {R"({"count": {"$numberInt": "7"}})", 7, false},
      {R"({"count": {"$numberLong": "5000000000"}})", 5000000000, false},
      {R"({"count": {"$numberDouble": "12.0"}})", 12, false},
      {R"({"count": null})", 0, false},
      {R"({})", 0, false},
      {R"({"count": {"$numberDouble": "1.5"}})", 0, true},
      {R"({"count": {"$numberDouble": "1e30"}})", 0, true},
      {R"({"count": "3"})", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    bson_error_t error;
    // A length of -1 makes libbson measure the text itself. It returns null for text it can't
    // parse, so the pointer is asserted before use.
    BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(c.json), -1, &error));
    ASSERT_NE(doc.get(), nullptr) << error.message;
    model::AssetCount out;
    // Without that reset, the null and {} cases would leave 99 in place and fail.
    out.Count = 99;  // reading starts from a zero record
    comm::Error err = comm::BsonRead(doc.get(), out);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("count"), std::string::npos) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out.Count, c.want);
    }
  }
}

// A record with one 32-bit field. AssetCount's count is 64 bits wide, so it can't show what
// happens when a stored integer is larger than the field that receives it.
struct Narrow {
  [[maybe_unused]] static constexpr std::string_view kTypeName = "test.Narrow";
  int32_t N = 0;
  static constexpr auto Fields() { return std::tuple{comm::F("N", &Narrow::N)}; }
};

TEST(BsonIntegers, TooWideForTheFieldIsAnError) {
  EXPECT_EQ(Json(comm::ToBson(Narrow{5}).get()), R"({ "n" : { "$numberInt" : "5" } })");  // the lower-cased name
  BsonPtr doc = comm::NewBson();
  // Written straight with libbson, since the record can't hold this value. Cut to 32 bits,
  // 5000000000 would become 705032704, a plausible number, which is why the read has to fail
  // instead.
  BSON_APPEND_INT64(doc.get(), "n", 5000000000);
  Narrow out;
  EXPECT_TRUE(comm::BsonRead(doc.get(), out));
}

// BSON dates count whole milliseconds, so finer digits are lost on writing: 123456789 ns keeps 123
// ms, and 999999 ns keeps none. The last case is half a millisecond before 1970; rounding toward
// zero would give 0, rounding down gives -1.
TEST(BsonTimes, CutToMillisecondsAndReadAsUtc) {
  struct Case {
    Time in;
    int64_t millis;
  } cases[] = {
      {Time::FromUnix(1666258510, 123456789), 1666258510123},
      {Time::FromUnix(1666258510, 999999), 1666258510000},
      {Time::FromUnix(-1, 999500000), -1},  // before 1970: rounded down, like the stored form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    model::AssetCount in;
    // Written from a local time to show that the zone does not change the stored instant and does
    // not come back: the value read has offset 0. Where the local zone is itself UTC, this proves
    // less.
    in.CreateTime = c.in.Local();
    BsonPtr doc = comm::ToBson(in);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "createTime"));
    // Asserted before the value is read, because bson_iter_date_time gives 0 for an element of
    // another type.
    ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
    EXPECT_EQ(bson_iter_date_time(&it), c.millis);
    model::AssetCount out;
    ASSERT_FALSE(comm::BsonRead(doc.get(), out));
    EXPECT_EQ(out.CreateTime, c.in.TruncateToMillis());
    EXPECT_EQ(out.CreateTime.OffsetSeconds(), 0);
  }
}

TEST(BsonRecords, ZeroValuesAreLeftOut) {
  model::Database zero;
  // Assets is optional, so an empty list differs from no list in memory. Both produce no key, and
  // a missing key reads back as no value, so the difference doesn't survive a round trip.
  zero.Assets.emplace();  // an empty list is left out too
  EXPECT_EQ(Json(comm::ToBson(zero).get()), "{ }");
  EXPECT_EQ(Json(comm::ToBson(model::AssetCount{}).get()), "{ }");
  EXPECT_EQ(Json(comm::ToBson(model::DbAsset{}).get()), "{ }");
}

// Zero values are left out at each depth, not just at the top: the nested categories document has
// no _id, and the leaf node carries nothing but its name. The keys appear in field order, and the
// expected text depends on that.
TEST(BsonRecords, DatabaseKeysAndNesting) {
  model::Database d;
  d.Id = comm::ObjectId::FromHex("628b4ae8633d10f8e3658557");
  d.Name = "lib1";
  d.Categories = std::make_shared<comm::DbCategory>();
  d.Categories->UserId = comm::ObjectId::FromHex("628b4ae8633d10f8e3658558");
  d.Categories->Categories = {{comm::CategoryNode{.Id = "n1", .Children = {{comm::CategoryNode{.Name = "leaf"}}}}}};
  model::DbAsset a;
  a.Id = "def1";
  a.Type = 10;
  a.CategoryIds = {{"n1"}};
  d.Assets = {{a}};
  BsonPtr doc = comm::ToBson(d);
  EXPECT_EQ(Json(doc.get()),
            R"({ "_id" : { "$oid" : "628b4ae8633d10f8e3658557" }, "name" : "lib1", "categories" : { "userId" : )"
            R"({ "$oid" : "628b4ae8633d10f8e3658558" }, "categories" : [ { "id" : "n1", "children" : [ { "name" : )"
            R"("leaf" } ] } ] }, "assets" : [ { "id" : "def1", "type" : { "$numberInt" : "10" }, "categoryIds" : )"
            R"([ "n1" ] } ] })");
  model::Database back;
  ASSERT_FALSE(comm::BsonRead(doc.get(), back));
  // Compared as JSON because the JSON form also writes zero fields, so a field lost or invented on
  // the way shows up. It also compares what Categories points to; the two records hold different
  // pointers.
  EXPECT_EQ(comm::ToJson(back).value, comm::ToJson(d).value);
}

// The error has to give the whole path to the bad value. The first asset decodes, the second has
// text where a number belongs, so the path is assets, index 1, type.
TEST(BsonRecords, WrongTypeNamesTheNestedKey) {
  const char* json = R"({"assets": [{"id": "a"}, {"type": "mesh"}]})";
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
  model::Database out;
  comm::Error err = comm::BsonRead(doc.get(), out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("assets.1.type"), std::string::npos) << err.Message();
}

// Three allowances of the reader: a key without a matching field is skipped, an object id read
// into a text field becomes its 24 hex digits, and a missing list leaves the optional without a
// value.
TEST(BsonRecords, UnknownKeysIgnoredAndObjectIdReadAsText) {
  const char* json = R"({"userId": {"$oid": "628b4ae8633d10f8e3658557"}, "extra": [1, 2], "name": "n"})";
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
  model::Database out;
  ASSERT_FALSE(comm::BsonRead(doc.get(), out));
  EXPECT_EQ(out.UserId, "628b4ae8633d10f8e3658557");
  EXPECT_EQ(out.Name, "n");
  EXPECT_FALSE(out.Assets.has_value());
}

// A query map keeps what a record would drop: the null stays in the document. Its keys come out
// sorted, "$and" first and "small" last, whatever order they were listed in, and the expected text
// relies on it.
TEST(BsonQueryValues, TypedValuesKeepTheirType) {
  Time t = Time::FromUnix(1666258510, 987654321);
  BsonMap query{
      {"name", "{\"$gt\": \"\"}"},  // text that looks like an operator stays text
      {"big", int64_t{1} << 40},
      {"small", 3},
      {"id", comm::ObjectId::FromHex("628b4ae8633d10f8e3658557")},
      {"$and", comm::BsonArray{BsonMap{{"createTime", BsonMap{{"$lte", t}}}}, BsonMap{{"n", nullptr}}}},
  };
  BsonPtr doc = comm::NewBson();
  comm::BsonAppend(doc.get(), query);
  EXPECT_EQ(Json(doc.get()),
            R"({ "$and" : [ { "createTime" : { "$lte" : { "$date" : { "$numberLong" : "1666258510987" } } } }, )"
            R"({ "n" : null } ], "big" : { "$numberLong" : "1099511627776" }, "id" : { "$oid" : )"
            R"("628b4ae8633d10f8e3658557" }, "name" : "{\"$gt\": \"\"}", "small" : { "$numberInt" : "3" } })");
  BsonMap back;
  ASSERT_FALSE(comm::BsonRead(doc.get(), back));
  BsonMap want = query;
  // The time was cut to 987 ms when written, so the original query would not equal what is read
  // back. This one value is replaced before comparing.
  want["$and"] = comm::BsonArray{BsonMap{{"createTime", BsonMap{{"$lte", t.TruncateToMillis()}}}}, BsonMap{{"n", nullptr}}};
  EXPECT_TRUE(back == want);
}

// Unlike the BSON form, JSON writes zero fields too: a zero id as 24 zeros, an unset list as null,
// a zero time as year 1. Fractions of a second lose their trailing zeros, so 120000000 ns prints
// as .12.
TEST(RecordJson, EveryFieldWrittenInOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {comm::ToJson(model::Database{}).value,
       R"({"_id":"000000000000000000000000","userId":"","name":"","label":"","createTime":"0001-01-01T00:00:00Z",)"
       R"("categories":null,"assets":null})"},
      {comm::ToJson(model::DbAsset{}).value,
       R"({"id":"","userId":"","label":"","type":0,"collection":"","createTime":"0001-01-01T00:00:00Z",)"
       R"("categoryIds":null})"},
      {comm::ToJson(comm::DbCategory{}).value,
       R"({"_id":"000000000000000000000000","userId":"000000000000000000000000","scope":"",)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z","categories":null})"},
      {comm::ToJson(comm::CategoryNode{}).value, R"({"id":"","type":"","name":"","value":"","children":null})"},
      {comm::ToJson(model::AssetCount{}).value,
       R"({"_id":"000000000000000000000000","defId":"","count":0,"createTime":"0001-01-01T00:00:00Z"})"},
      {comm::ToJson(model::AssetCountV0{.DefId = "d", .Count = 5, .CreateTime = Time::FromUnix(1666258510, 120000000),
                                        .StepIndex = -2})
           .value,
       R"({"_id":"000000000000000000000000","defId":"d","count":5,"createTime":"2022-10-20T09:35:10.12Z",)"
       R"("stepIndex":-2})"},
      {comm::ToJson(model::AssetEvent{.DefId = "a", .DbId = "b", .Api = "upload"}).value,
       R"({"DefId":"a","DbId":"b","Api":"upload"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The writer produces "DefId" and "DbId", but the reader must also fill those fields from "defid"
// and "DBID".
TEST(RecordJson, AssetEventKeysMatchWithoutCase) {
  model::AssetEvent ev;
  ASSERT_FALSE(comm::FromJson(R"({"defid":"d1","DBID":"628b4ae8633d10f8e3658557","api":"upload"})", ev));
  EXPECT_EQ(ev.DefId, "d1");
  EXPECT_EQ(ev.DbId, "628b4ae8633d10f8e3658557");
  EXPECT_EQ(ev.Api, "upload");
}

}  // namespace
