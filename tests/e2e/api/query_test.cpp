// The count history asked for by URL query, as a browser must: a GET with no
// body reads dbId, step, startTime and endTime from the query.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/api/service_fixture.h"

namespace {

const std::string kUnknown = "62aaffffffffffffffffffff";
const std::string kDef = "62aa00000000000000000001";
const std::string kGood = "2022-10-20 10:00:00";

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Query(const Fields& fields) {
  std::string q;
  for (const auto& [k, v] : fields) q += (q.empty() ? "?" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  return q;
}

std::string Bad(const std::string& text, const std::string& rest, const std::string& expected) {
  return "time \"" + text + "\" is not YYYY-MM-DD HH:MM:SS: expected " + expected + " at \"" + rest + "\"";
}

TEST(HistoryByQuery, FailureMessagesInOrder) {
  VorlService svc;
  struct Case {
    std::string query;  // raw, after "/stat/asset/info"
    std::string desc;
  };
  const Case cases[] = {
      // No history field at all: the answer of an empty body.
      {"", "参数错误"},
      {"?", "参数错误"},
      {"?other=1", "参数错误"},
      // A step that is not a whole number, as a wrongly typed body value.
      {Query({{"step", "abc"}, {"startTime", kGood}, {"endTime", kGood}, {"dbId", kUnknown}}), "参数错误"},
      {"?step=60.5", "参数错误"},
      {"?step=6e1", "参数错误"},
      {"?step=60s", "参数错误"},
      {"?step=%2B60", "参数错误"},
      {"?step=+60", "参数错误"},  // "+" is a space
      {"?step=", "参数错误"},
      {"?step=9223372036854775808", "参数错误"},
      // Then the checks of the body form, in the same order.
      {"?dbId=x", "时间步距不能为空"},
      {Query({{"step", "0"}, {"startTime", "x"}, {"endTime", "x"}, {"dbId", "x"}}), "时间步距不能为空"},
      {"?step=60", "开始时间不能为空"},
      {"?step=60&startTime=", "开始时间不能为空"},
      {"?step=-60&startTime=x", "结束时间不能为空"},
      {"?step=60&startTime=bad&endTime=bad", "数据库id不为空"},
      {"?step=60&startTime=bad&endTime=bad&dbId=", "数据库id不为空"},
      {Query({{"step", "60"}, {"startTime", "bad"}, {"endTime", "worse"}, {"dbId", kUnknown}}),
         Bad("bad", "bad", "the year (YYYY, four digits)")},
      {Query({{"step", "60"}, {"startTime", kGood}, {"endTime", "2022-10-20T10:00:00"}, {"dbId", kUnknown}}),
       Bad("2022-10-20T10:00:00", "T10:00:00", "a space")},
      {Query({{"step", "60"}, {"startTime", kGood}, {"endTime", kGood}, {"dbId", kUnknown}}), "资产数据为空"},
      // The space of the notation written as "+" in the query.
      {"?step=60&startTime=2022-10-20+10:00:00&endTime=2022-10-20+10:00:00,5&dbId=" + kUnknown, "资产数据为空"},
      // The first of repeated fields counts.
      {"?step=60&step=x&startTime=bad&endTime=bad", "数据库id不为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    boost::json::object env = Envelope(svc.Get("/stat/asset/info" + c.query));
    EXPECT_EQ(env["errorNo"], 500);
    EXPECT_TRUE(env["result"].is_null());
    EXPECT_EQ(env["errorDesc"], c.desc.c_str());
  }
}

// The "types" of a successful answer ("time" differs from call to call).
std::string Types(const HttpReply& reply) {
  boost::json::object env = Envelope(reply);
  EXPECT_EQ(env["errorNo"], 200) << env;
  if (!env["result"].is_object()) return "no result: " + boost::json::serialize(env);
  return boost::json::serialize(env["result"].as_object()["types"]);
}

TEST(HistoryByQuery, SameAnswerAsTheBodyAndTheBodyWins) {
  VorlService svc;
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(kDef, "def one", 10, "c1")}};
  std::string id = svc.Mongo().AddLibrary(library);
  std::vector<model::AssetCount> stored;
  int64_t n = 0;
  for (auto [h, m, s] : {std::tuple{10, 0, 0}, {10, 0, 30}, {10, 1, 10}, {10, 2, 20}}) {
    model::AssetCount a;
    a.DefId = kDef;
    a.Count = ++n;
    a.CreateTime = comm::Time::FromCivil(2022, 10, 20, h, m, s, 0);
    stored.push_back(a);
  }
  svc.Mongo().AddSnapshots(library.Name, stored);

  const std::string start = "2022-10-20 9:00:00", end = "2022-10-20 10:05:00";
  const std::string query = Query({{"dbId", id}, {"step", "60"}, {"startTime", start}, {"endTime", end}});
  const std::string byBody = Types(svc.Get("/stat/asset/info", HistoryBody(id, 60, start, end)));
  // The thinning of the worked example: 10:02:20, 10:01:10 and 10:00:00 kept.
  const std::string want =
      R"([{"times":[{"_id":"000000000000000000000000","defId":")" + kDef +
      R"(","count":4,"createTime":"2022-10-20T10:02:20Z","stepIndex":2},{"_id":"000000000000000000000000","defId":")" +
      kDef +
      R"(","count":3,"createTime":"2022-10-20T10:01:10Z","stepIndex":3},{"_id":"000000000000000000000000","defId":")" +
      kDef + R"(","count":1,"createTime":"2022-10-20T10:00:00Z","stepIndex":5}],"defName":"def one","defType":10,"defId":")" +
      kDef + R"("}])";
  EXPECT_EQ(byBody, want);
  EXPECT_EQ(Types(svc.Get("/stat/asset/info" + query)), want);

  // A body, even a failing one, is the request: the query is not read.
  boost::json::object env = Envelope(svc.Get("/stat/asset/info" + query, R"({"step":60})"));
  EXPECT_EQ(env["errorDesc"], "开始时间不能为空");
  env = Envelope(svc.Get("/stat/asset/info" + query, "not json"));
  EXPECT_EQ(env["errorDesc"], "参数错误");
  const std::string other = Query({{"dbId", kUnknown}, {"step", "x"}});
  EXPECT_EQ(Types(svc.Get("/stat/asset/info" + other, HistoryBody(id, 60, start, end))), want);
  // A step of 3600 keeps only the newest point.
  EXPECT_EQ(boost::json::parse(Types(svc.Get(
                "/stat/asset/info" + Query({{"dbId", id}, {"step", "3600"}, {"startTime", start}, {"endTime", end}}))))
                .as_array()[0]
                .as_object()["times"]
                .as_array()
                .size(),
            1u);
}

// The opt-in "inForce": each definition's newest snapshot before the window,
// however far back, in the library's order; the rest of the answer unchanged.
TEST(HistoryByQuery, InForceNamesEachDefinitionsCountAtTheStart) {
  VorlService svc;
  const std::string a = "62aa000000000000000000a1", b = "62aa000000000000000000b2", cc = "62aa000000000000000000c3",
                    none = "62aa000000000000000000d4", gone = "62aa000000000000000000e5";
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(b, "bee", 20, "cb"), Definition(a, "ay", 10, "ca"), Definition(cc, "cee", 30, "cc"),
                     Definition(none, "never", 40, "cd")}};
  std::string id = svc.Mongo().AddLibrary(library);
  const int64_t start = comm::Time::FromCivil(2022, 10, 20, 10, 0, 0, 0).UnixSeconds();
  std::vector<model::AssetCount> stored;
  auto snap = [&](const std::string& def, int64_t at, int64_t count) {
    model::AssetCount s;
    s.DefId = def;
    s.Count = count;
    s.CreateTime = comm::Time::FromUnix(at);
    stored.push_back(s);
  };
  const int64_t day = 86400;
  snap(a, start - 200 * day, 1);  // far older than any window the lookup starts with
  snap(a, start - 40 * day, 2);   // a's newest before the window
  snap(a, start + 600, 9);
  snap(b, start - 3 * day, 5);
  snap(b, start - 1, 6);  // b's newest before the window, a second before it
  snap(b, start, 7);      // at the start: inside the window, not before it
  snap(cc, start + 60, 3);  // only inside the window
  snap(gone, start - day, 4);  // no longer a definition of the library
  svc.Mongo().AddSnapshots(library.Name, stored);

  const Fields window = {{"dbId", id}, {"step", "60"}, {"startTime", "2022-10-20 10:00:00"},
                         {"endTime", "2022-10-20 11:00:00"}};
  auto with = [&](const std::string& flag) {
    Fields f = window;
    f.emplace_back("inForce", flag);
    return Envelope(svc.Get("/stat/asset/info" + Query(f)));
  };
  boost::json::object plain = Envelope(svc.Get("/stat/asset/info" + Query(window)));
  ASSERT_EQ(plain["errorNo"], 200) << plain;
  EXPECT_FALSE(plain["result"].as_object().contains("inForce"));
  for (const std::string flag : {"1", "true"}) {
    SCOPED_TRACE(flag);
    boost::json::object env = with(flag);
    ASSERT_EQ(env["errorNo"], 200) << env;
    boost::json::object& result = env["result"].as_object();
    EXPECT_EQ(result["types"], plain["result"].as_object()["types"]);
    EXPECT_EQ(boost::json::serialize(result["inForce"]),
              R"([{"defId":")" + b + R"(","defName":"bee","defType":20,"count":6,"createTime":"2022-10-20T09:59:59Z"},)" +
                  R"({"defId":")" + a + R"(","defName":"ay","defType":10,"count":2,"createTime":"2022-09-10T10:00:00Z"}])");
  }
  for (const std::string flag : {"0", "false"}) EXPECT_FALSE(with(flag)["result"].as_object().contains("inForce")) << flag;
  for (const std::string flag : {"", "yes", "2"}) EXPECT_EQ(with(flag)["errorDesc"], "参数错误") << flag;
  // The body form is the request: the query's flag is not read.
  Fields f = window;
  f.emplace_back("inForce", "1");
  boost::json::object body =
      Envelope(svc.Get("/stat/asset/info" + Query(f), HistoryBody(id, 60, "2022-10-20 10:00:00", "2022-10-20 11:00:00")));
  EXPECT_FALSE(body["result"].as_object().contains("inForce"));
}

}  // namespace
