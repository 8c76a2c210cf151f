// The count history endpoint over HTTP: snapshots seeded with chosen times,
// thinned by the running service.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/asset_history.h"
#include "db/repo/repo.h"
#include "tests/e2e/api/service_fixture.h"

namespace {

const std::string kDef1 = "62aa00000000000000000001";
const std::string kDef2 = "62aa00000000000000000002";
const std::string kGone = "62aa0000000000000000ffff";  // not in the library
const std::string kZeroId = "000000000000000000000000";

// 2022-10-20 at the given time, UTC.
comm::Time At(int h, int m, int s, int ms = 0) {
  return comm::Time::FromCivil(2022, 10, 20, h, m, s, int64_t{ms} * 1000000);
}

struct Snap {
  std::string def;
  int64_t count;
  comm::Time at;
};

struct Point {
  int64_t count;
  std::string at;  // as answered, RFC 3339
  int64_t index;
};

struct Series {
  std::string def;  // the points' defId
  std::string defName, defId;
  int64_t defType;
  std::vector<Point> points;
};

struct Case {
  const char* name;
  int64_t step;
  std::string start, end;
  std::vector<Snap> snaps;  // in stored order
  std::vector<Series> want;
  std::vector<model::DbAsset> library = {};  // empty: "def one" and "def two"
};

Series One(std::vector<Point> points) { return {kDef1, "def one", kDef1, 10, std::move(points)}; }

const std::string kStart = "2022-10-20 9:00:00";
const std::string kEnd = "2022-10-20 10:05:00";
constexpr int64_t kOverLimit = 9223372037;  // more seconds than a duration holds
constexpr int64_t kAtLimit = 9223372036;

const std::vector<Snap> kLimitSnaps = {
    {kDef1, 1, At(10, 0, 0)}, {kDef1, 2, At(10, 2, 0)}, {kDef1, 3, At(10, 1, 0, 600)}, {kDef1, 4, At(10, 1, 0)}};

const Case kCases[] = {
    {"worked example",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(10, 0, 0)}, {kDef1, 2, At(10, 0, 30)}, {kDef1, 3, At(10, 1, 10)}, {kDef1, 4, At(10, 2, 20)}},
     {One({{4, "2022-10-20T10:02:20Z", 2}, {3, "2022-10-20T10:01:10Z", 3}, {1, "2022-10-20T10:00:00Z", 5}})}},
    {"equal times: only the first met is kept",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(9, 59, 0)}, {kDef1, 2, At(10, 0, 0)}, {kDef1, 3, At(10, 0, 0)}, {kDef1, 4, At(10, 0, 0)}},
     {One({{4, "2022-10-20T10:00:00Z", 5}, {1, "2022-10-20T09:59:00Z", 6}})}},
    {"exactly one step older is kept, a second less is dropped",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(9, 59, 0)}, {kDef1, 2, At(9, 59, 1)}, {kDef1, 3, At(10, 0, 0)}},
     {One({{3, "2022-10-20T10:00:00Z", 5}, {1, "2022-10-20T09:59:00Z", 6}})}},
    {"whole seconds rounded down",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(10, 0, 10, 950)}, {kDef1, 2, At(10, 0, 11)}, {kDef1, 3, At(10, 1, 10, 900)}},
     {One({{3, "2022-10-20T10:01:10.9Z", 3}, {1, "2022-10-20T10:00:10.95Z", 4}})}},
    {"negative step keeps snapshots in insertion order",
     -60,
     kStart,
     kEnd,
     {{kDef1, 1, At(10, 0, 0)}, {kDef1, 2, At(10, 0, 30)}, {kDef1, 3, At(10, 1, 10)}, {kDef1, 4, At(10, 2, 20)}},
     {One({{4, "2022-10-20T10:02:20Z", -2},
           {3, "2022-10-20T10:01:10Z", -3},
           {2, "2022-10-20T10:00:30Z", -4},
           {1, "2022-10-20T10:00:00Z", -5}})}},
    {"negative step drops what is more than a step later than the last kept",
     -60,
     kStart,
     kEnd,
     {{kDef1, 5, At(10, 3, 30)}, {kDef1, 1, At(10, 0, 0)}, {kDef1, 4, At(10, 2, 20)}},
     {One({{4, "2022-10-20T10:02:20Z", -2}, {1, "2022-10-20T10:00:00Z", -5}})}},
    {"step over the duration limit thins with a zero duration",
     kOverLimit,
     kStart,
     kEnd,
     kLimitSnaps,
     {One({{4, "2022-10-20T10:01:00Z", 0}, {3, "2022-10-20T10:01:00.6Z", 0}, {1, "2022-10-20T10:00:00Z", 0}})}},
    {"negative step over the limit likewise",
     -kOverLimit,
     kStart,
     kEnd,
     kLimitSnaps,
     {One({{4, "2022-10-20T10:01:00Z", 0}, {3, "2022-10-20T10:01:00.6Z", 0}, {1, "2022-10-20T10:00:00Z", 0}})}},
    {"step at the limit is a real duration",
     kAtLimit,
     kStart,
     kEnd,
     kLimitSnaps,
     {One({{4, "2022-10-20T10:01:00Z", 0}})}},
    {"definitions are thinned apart",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(10, 0, 0)}, {kDef2, 2, At(10, 0, 20)}, {kDef1, 3, At(10, 0, 40)}, {kDef2, 4, At(10, 1, 30)}},
     {One({{3, "2022-10-20T10:00:40Z", 4}}),
      {kDef2, "def two", kDef2, 20, {{4, "2022-10-20T10:01:30Z", 3}, {2, "2022-10-20T10:00:20Z", 4}}}}},
    {"a definition no longer in the library is listed unlabelled",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(10, 0, 0)}, {kGone, 7, At(10, 1, 0)}},
     {One({{1, "2022-10-20T10:00:00Z", 5}}), {kGone, "", "", 0, {{7, "2022-10-20T10:01:00Z", 4}}}}},
    {"both bounds are inclusive",
     1,
     "2022-10-20 10:00:00",
     kEnd,
     {{kDef1, 1, At(9, 59, 59, 999)}, {kDef1, 2, At(10, 0, 0)}, {kDef1, 3, At(10, 5, 0)}, {kDef1, 4, At(10, 5, 0, 1)}},
     {One({{3, "2022-10-20T10:05:00Z", 0}, {2, "2022-10-20T10:00:00Z", 300}})}},
    {"fractions of the bounds are kept",
     1,
     "2022-10-20 10:00:00.5",
     "2022-10-20 10:05:00,25",
     {{kDef1, 1, At(10, 0, 0, 499)},
      {kDef1, 2, At(10, 0, 0, 500)},
      {kDef1, 3, At(10, 5, 0, 250)},
      {kDef1, 4, At(10, 5, 0, 251)}},
     {One({{3, "2022-10-20T10:05:00.25Z", 0}, {2, "2022-10-20T10:00:00.5Z", 299}})}},
    {"step index in whole seconds, months before a fractional end",
     1,
     "2022-06-01 00:00:00",
     "2022-10-20 10:05:00.999999999",
     {{kDef1, 1, comm::Time::FromCivil(2022, 6, 26, 10, 5, 0)}},
     {One({{1, "2022-06-26T10:05:00Z", 10022400}})}},
    {"a series takes the label of the first definition with its id",
     60,
     kStart,
     kEnd,
     {{kDef1, 1, At(10, 0, 0)}},
     {{kDef1, "first", kDef1, 10, {{1, "2022-10-20T10:00:00Z", 5}}}},
     {Definition(kDef1, "first", 10, "c1"), Definition(kDef1, "second", 20, "c2")}},
    {"empty window", 60, "2022-10-20 08:00:00", "2022-10-20 08:30:00", {{kDef1, 1, At(10, 0, 0)}}, {}},
    {"start after end", 60, kEnd, "2022-10-20 10:00:00", {{kDef1, 1, At(10, 2, 0)}}, {}},
};

std::string PointJson(const std::string& def, const Point& p) {
  return R"({"_id":")" + kZeroId + R"(","defId":")" + def + R"(","count":)" + std::to_string(p.count) +
         R"(,"createTime":")" + p.at + R"(","stepIndex":)" + std::to_string(p.index) + "}";
}

TEST(CountHistory, ThinsTheWindowPerDefinition) {
  VorlService svc;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model::Database library;
    library.Name = svc.LibraryDb();
    library.Assets = {{Definition(kDef1, "def one", 10, "c1"), Definition(kDef2, "def two", 20, "c2")}};
    if (!c.library.empty()) library.Assets = c.library;
    std::string id = svc.Mongo().AddLibrary(library);
    std::vector<model::AssetCount> stored;
    for (const Snap& s : c.snaps) {
      model::AssetCount a;
      a.Id = comm::ObjectId::Generate();  // never answered: points show zeros
      a.DefId = s.def;
      a.Count = s.count;
      a.CreateTime = s.at;
      stored.push_back(a);
    }
    svc.Mongo().AddSnapshots(library.Name, stored);

    boost::json::object env = Envelope(svc.Get("/stat/asset/info", HistoryBody(id, c.step, c.start, c.end)));
    ASSERT_EQ(env["errorNo"], 200) << env;
    EXPECT_EQ(env["errorDesc"], "");
    ASSERT_TRUE(env["result"].is_object()) << env;
    const auto& result = env["result"].as_object();
    ASSERT_EQ(result.size(), 2u) << result;
    EXPECT_EQ(result.begin()->key(), "time");
    EXPECT_TRUE(result.at("time").is_number()) << result;
    ASSERT_TRUE(result.at("types").is_array()) << result;

    // The order of the series is not part of the answer; the order of points is.
    std::map<std::string, boost::json::object> got;
    for (const auto& t : result.at("types").as_array()) {
      const auto& obj = t.as_object();
      ASSERT_FALSE(obj.at("times").as_array().empty()) << obj;
      got[std::string(obj.at("times").as_array()[0].at("defId").as_string())] = obj;
    }
    ASSERT_EQ(got.size(), c.want.size()) << result;
    for (const Series& w : c.want) {
      SCOPED_TRACE(w.def);
      ASSERT_TRUE(got.count(w.def)) << result;
      const auto& obj = got[w.def];
      std::vector<std::string> keys;
      for (const auto& kv : obj) keys.emplace_back(kv.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"times", "defName", "defType", "defId"}));
      EXPECT_EQ(obj.at("defName"), w.defName.c_str());
      EXPECT_EQ(obj.at("defType"), w.defType);
      EXPECT_EQ(obj.at("defId"), w.defId.c_str());
      std::vector<std::string> points, want;
      for (const auto& p : obj.at("times").as_array()) points.push_back(boost::json::serialize(p));
      for (const Point& p : w.points) want.push_back(PointJson(w.def, p));
      EXPECT_EQ(points, want);
    }
  }
}

TEST(CountHistory, LargeWindowAnswersTheRecordFormBytes) {
  VorlService svc;
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(kDef1, "def one", 10, "c1"), Definition(kDef2, "def <two>", 20, "c2")}};
  std::string id = svc.Mongo().AddLibrary(library);
  // A day of snapshots of three definitions, one not in the library.
  const std::string defs[] = {kDef1, kDef2, kGone};
  std::vector<model::AssetCount> stored;
  comm::Time at = At(0, 0, 0);
  for (int i = 0; i < 20000; ++i) {
    at = at.Add(comm::Duration(int64_t{(i * 7919) % 8000} * 1000000));
    stored.push_back({.DefId = defs[(i * 31) % 3], .Count = i * 13 % 1000, .CreateTime = at});
  }
  svc.Mongo().AddSnapshots(library.Name, stored);

  // The record form over the window as the store returns it.
  std::vector<model::AssetCount> window;
  repo::RepoSession ctx{comm::Context::Make(), svc.Mongo().Handle()};
  ASSERT_FALSE(repo::RepoDocsSearch(ctx, {.Db = library.Name, .CollectName = "assetcount"}, window));
  ASSERT_EQ(window.size(), stored.size());
  const comm::Time end = At(23, 59, 59);
  for (int64_t step : {int64_t{1}, int64_t{60}, int64_t{-600}}) {
    SCOPED_TRACE(step);
    auto [want, err] = comm::ToJson(api::ThinCountHistory(window, library, end, step));
    ASSERT_FALSE(err);
    HttpReply reply = svc.Get("/stat/asset/info", HistoryBody(id, step, "2022-10-20 0:00:00", "2022-10-20 23:59:59"));
    ASSERT_EQ(reply.status, 200);
    // {"errorNo":200,"result":{"time":T,"types":[...]},"errorDesc":""}
    const std::string& body = reply.body;
    const std::string head = R"({"errorNo":200,"result":{"time":)", tail = R"(},"errorDesc":""})";
    ASSERT_TRUE(body.starts_with(head)) << body.substr(0, 200);
    ASSERT_TRUE(body.ends_with(tail)) << body.substr(body.size() > 200 ? body.size() - 200 : 0);
    size_t types = body.find(R"(,"types":)", head.size());
    ASSERT_NE(types, std::string::npos);
    std::string got = body.substr(types + 9, body.size() - tail.size() - types - 9);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  }
}

}  // namespace
