// The compact history rows against the record form: the same stored
// documents must give the same answer bytes, or the same decoding error.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/asset_history.h"
#include "api/service_asset.h"
#include "comm/bson.h"
#include "comm/json.h"
#include "comm/time.h"

namespace {

using comm::BsonPtr;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One stored document, built field by field with the driver's types.
using Field = std::function<void(BsonPtr&)>;
// The lambda copies the text but only the pointer of key, so key must be a literal or outlive the
// field. The text's length is passed on, so its bytes need no terminator; -1 lets the driver
// measure the key.
Field Utf8(const char* key, std::string v) {
  return [=](BsonPtr& p) {
    bson_t* d = p.get(); bson_append_utf8(d, key, -1, v.data(), static_cast<int>(v.size())); };
}
Field I32(const char* key, int32_t v) { return [=](BsonPtr& p) {
    bson_t* d = p.get(); bson_append_int32(d, key, -1, v); }; }
Field I64(const char* key, int64_t v) { return [=](BsonPtr& p) {
    bson_t* d = p.get(); bson_append_int64(d, key, -1, v); }; }
Field Dbl(const char* key, double v) { return [=](BsonPtr& p) {
    bson_t* d = p.get(); bson_append_double(d, key, -1, v); }; }
Field Null(const char* key) { return [=](BsonPtr& p) {
    bson_t* d = p.get(); bson_append_null(d, key, -1); }; }
Field Date(const char* key, int64_t ms) { return [=](BsonPtr& p) {
    bson_t* d = p.get(); bson_append_date_time(d, key, -1, ms); }; }
// The hex text must be 24 hex digits, as the conversion does not report bad input.
Field Oid(const char* key, const std::string& hex) {
  return [=](BsonPtr& p) {
    bson_t* d = p.get();
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, hex.c_str());
    bson_append_oid(d, key, -1, &oid);
  };
}

// Fields are appended in the order given and a repeated key is kept twice, which the "later key
// wins" case needs.
BsonPtr Doc(const std::vector<Field>& fields) {
  BsonPtr doc = comm::NewBson();
  for (const auto& f : fields) f(doc);
  return doc;
}

// A snapshot as the intake stores it.
BsonPtr Snap(const std::string& def, int64_t count, int64_t ms) {
  // The count is always stored as 64 bits here, while the hand-written cases also use 32-bit and
  // double counts.
  return Doc({Oid("_id", "62aa000000000000000000aa"), Utf8("defId", def), I64("count", count), Date("createTime", ms)});
}

const std::string kDef1 = "62aa00000000000000000001";
const std::string kDef2 = "62aa00000000000000000002";
constexpr int64_t kTen = 1666260000000;  // 2022-10-20 10:00:00 UTC

model::Database Library() {
  model::Database lib;
  // The entries are chosen to show differences between the two forms. kDef1 occurs twice, so
  // taking the first or the last match gives different labels. Other labels and ids hold markup
  // characters, quotes, a newline, U+2028 and invalid UTF-8, which test the escaping.
  lib.Assets = {{{.Id = kDef1, .Label = "def one", .Type = 10},
                 {.Id = kDef2, .Label = "def <two> & \"2\"", .Type = 20},
                 {.Id = kDef1, .Label = "a later duplicate", .Type = 30},
                 {.Id = "d\xe2\x80\xa8\xff", .Label = "odd \xc3\x28 label\n", .Type = 40}}};
  return lib;
}

// The answer text of both forms, or the first decoding error of each.
struct Both {
  std::string records, rows;
};

// Runs the same documents through both paths: decoding to records and thinning those, or adding
// raw documents to a window and thinning that. A decoding error ends its path and becomes its
// text, so errors are compared like answers.
Both Answer(const std::vector<BsonPtr>& docs, const model::Database& lib, const comm::Time& end, int64_t step) {
  Both out;
  std::vector<model::AssetCount> records;
  for (const auto& d : docs) {
    model::AssetCount r;
    if (comm::Error e = comm::BsonRead(d.get(), r)) {
      out.records = "error: " + e.Message();
      break;
    }
    records.push_back(r);
  }
  // Still empty only if no document failed to decode.
  if (out.records.empty()) {
    api::AssetCountHistory answer;
    // The same fixed value is set on both answers, so timing cannot make them differ. It is 1/64,
    // which a double holds exactly.
    answer.Time = 0.015625;
    answer.Types = api::ThinCountHistory(records, lib, end, step);
    auto [json, err] = comm::ToJson(answer);
    out.records = err ? "unwritable: " + err.Message() : json;
  }

  api::HistoryWindow window;
  for (const auto& d : docs) {
    if (comm::Error e = window.Add(d.get())) {
      out.rows = "error: " + e.Message();
      return out;
    }
  }
  api::CountHistory answer = api::ThinCountHistory(std::move(window), lib, end, step);
  answer.Time = 0.015625;
  // As the handler hands it on: inside a value of any type.
  auto [json, err] = comm::AnyValue(std::move(answer)).Json();
  // A writing failure gets its own prefix, so it is compared between the forms but does not count
  // as the decoding error that Case::fails asks for.
  out.rows = err ? "unwritable: " + err.Message() : json;
  return out;
}

struct Case {
  const char* name;
  std::vector<std::vector<Field>> docs;
  std::vector<int64_t> steps = {60};
  bool fails = false;  // both must fail with the same message
};

// Five minutes after kTen, at 10:05:00.
const comm::Time kEnd = comm::Time::FromUnixMillis(kTen + 300000);

TEST(HistoryRows, SameAnswerAsTheRecordForm) {
  const std::string id = "62aa000000000000000000aa";
  // The last six cases must fail to decode. In "text count" the first document is good and the
  // second is not, so the error arrives after a row was already taken. The 1e19 count is a whole
  // number but above kMax, about 9.22e18.
  const Case cases[] = {
      {"worked example",
       {{Oid("_id", id), Utf8("defId", kDef1), I32("count", 1), Date("createTime", kTen)},
        {Oid("_id", id), Utf8("defId", kDef1), I32("count", 2), Date("createTime", kTen + 30000)},
        {Oid("_id", id), Utf8("defId", kDef1), I32("count", 3), Date("createTime", kTen + 70000)},
        {Oid("_id", id), Utf8("defId", kDef1), I32("count", 4), Date("createTime", kTen + 140000)}},
       {60, -60, 1, 30, 9223372036, 9223372037, -9223372037, kMax, kMin}},
      {"two definitions, one unknown, fractions of seconds",
       {{Utf8("defId", kDef1), I64("count", 5000000000), Date("createTime", kTen + 10950)},
        {Utf8("defId", kDef2), I32("count", 2), Date("createTime", kTen + 20001)},
        {Utf8("defId", "62aa0000000000000000ffff"), I32("count", 7), Date("createTime", kTen + 60000)},
        {Utf8("defId", kDef1), I32("count", 3), Date("createTime", kTen + 70900)},
        {Utf8("defId", kDef2), I32("count", 4), Date("createTime", kTen + 20001)}},
       {60, 1, -1}},
      {"other stored types: ObjectID definition, whole double, null and missing fields, later key wins",
       {{Oid("defId", kDef1), Dbl("count", 12.0), Date("createTime", kTen)},
        {Null("_id"), Null("defId"), Null("count"), Null("createTime")},
        {Utf8("other", "x")},
        {Utf8("defId", kDef2), I32("count", 1), I32("count", 9), Date("createTime", kTen), Date("createTime", kTen + 1)},
        {Utf8("defId", "d\xe2\x80\xa8\xff"), I32("count", -3), Date("createTime", kTen - 1)}},
       {60, -60}},
      {"times far from now",
       {{Utf8("defId", kDef1), Date("createTime", kMax)},
        {Utf8("defId", kDef1), Date("createTime", kMin)},
        {Utf8("defId", kDef1), Date("createTime", -62135596800000)},
        {Utf8("defId", kDef1), Date("createTime", -62135596800001)},
        {Utf8("defId", kDef1), Date("createTime", 253402300799999)},
        {Utf8("defId", kDef1), Date("createTime", 253402300800000)},
        {Utf8("defId", kDef1), Date("createTime", -1)},
        {Utf8("defId", kDef1), Date("createTime", 0)}},
       {1, -1, kMax}},
      {"text count", {{Utf8("defId", kDef1), Date("createTime", kTen)}, {Utf8("count", "3")}}, {60}, true},
      {"fractional count", {{Dbl("count", 1.5)}}, {60}, true},
      {"count beyond 64 bits", {{Dbl("count", 1e19)}}, {60}, true},
      {"text id", {{Utf8("_id", "abc"), Utf8("defId", kDef1)}}, {60}, true},
      {"numeric definition", {{I32("defId", 1)}}, {60}, true},
      {"text time", {{Utf8("createTime", "2022-10-20T10:00:00Z")}}, {60}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BsonPtr> docs;
    for (const auto& fields : c.docs) docs.push_back(Doc(fields));
    for (int64_t step : c.steps) {
      SCOPED_TRACE(step);
      // The default library knows none of the definitions, so each step is also compared without
      // labels to find. Nine steps in the worked example make 18 comparisons.
      for (const model::Database& lib : {Library(), model::Database{}}) {
        Both got = Answer(docs, lib, kEnd, step);
        EXPECT_EQ(got.rows, got.records);
        // Equality alone would accept two identical errors where an answer is due, or two answers
        // where an error is due.
        EXPECT_EQ(got.rows.starts_with("error: "), c.fails) << got.rows;
      }
    }
  }
}

TEST(HistoryRows, LargeWindowSameBytes) {
  // A day of snapshots of five definitions (one not in the library), mostly
  // in time order as the intake writes them, some out of order.
  std::mt19937_64 rng(20221020);
  const std::string defs[] = {kDef1, kDef2, "62aa00000000000000000003", "62aa00000000000000000004",
                              "62aa0000000000000000ffff"};
  std::vector<BsonPtr> docs;
  int64_t ms = kTen - comm::kDayMillis;
  for (int i = 0; i < 200000; ++i) {
    // Steps of 0 to 899 ms average about 450 ms, so 200000 of them cover roughly 25 hours.
    ms += static_cast<int64_t>(rng() % 900);
    // About one snapshot in fifty is dated up to two minutes back. Only its own time moves; ms
    // goes on from where it was.
    int64_t at = rng() % 50 == 0 ? ms - static_cast<int64_t>(rng() % 120000) : ms;
    docs.push_back(Snap(defs[rng() % 5], static_cast<int64_t>(rng() % 100000), at));
  }
  model::Database lib = Library();
  // With these two, four of the five definitions are known and the one ending in ffff stays
  // unknown.
  lib.Assets->push_back({.Id = defs[2], .Label = "three", .Type = 30});
  lib.Assets->push_back({.Id = defs[3], .Label = "four", .Type = 40});
  for (int64_t step : {int64_t{1}, int64_t{37}, int64_t{600}, int64_t{-60}}) {
    SCOPED_TRACE(step);
    // Snapshots are only ever moved back from ms, so none is later than this end.
    Both got = Answer(docs, lib, comm::Time::FromUnixMillis(ms), step);
    // Stops here on a decoding error, since two equal errors would pass the comparison below.
    ASSERT_FALSE(got.rows.starts_with("error"));
    // Compared whole; a mismatch names its first differing offset.
    size_t at = 0;
    while (at < got.rows.size() && at < got.records.size() && got.rows[at] == got.records[at]) ++at;
    EXPECT_EQ(got.rows.size(), got.records.size());
    // Reaching the end of records proves only that it is a prefix of rows; the size check above
    // completes the equality. On a mismatch the message shows 120 bytes, starting up to 40 before
    // the difference.
    EXPECT_EQ(at, got.records.size()) << got.records.substr(at > 40 ? at - 40 : 0, 120);
  }
}

}  // namespace
