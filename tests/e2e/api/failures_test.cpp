// The failure answers of the two statistics endpoints, in the order the
// checks run.

#include <gtest/gtest.h>

#include <string>

#include "db/repo/repo.h"
#include "tests/e2e/api/service_fixture.h"

namespace {

const std::string kUnknown = "62aaffffffffffffffffffff";
const std::string kGood = "2022-10-20 10:00:00";

std::string Bad(const std::string& text, const std::string& rest, const std::string& expected) {
  return "time \"" + text + "\" is not YYYY-MM-DD HH:MM:SS: expected " + expected + " at \"" + rest + "\"";
}
std::string OutOfRange(const std::string& text, const std::string& what) {
  return "time \"" + text + "\": " + what + " out of range";
}

TEST(CountHistory, FailureMessagesInOrder) {
  VorlService svc;
  // A library that exists, so that only the body decides the outcome.
  model::Database library;
  library.Name = svc.LibraryDb();
  std::string known = svc.Mongo().AddLibrary(library);
  auto body = [&](const std::string& start, const std::string& end) { return HistoryBody(kUnknown, 60, start, end); };

  struct Case {
    std::string body;
    std::string desc;
  };
  const Case cases[] = {
      {"", "参数错误"},
      {"not json", "参数错误"},
      {"[]", "参数错误"},
      {"5", "参数错误"},
      {R"("text")", "参数错误"},
      {R"({"step":60} {"step":60})", "参数错误"},
      {R"({"step":"60","startTime":"2022-10-20 10:00:00","endTime":"2022-10-20 10:00:00","dbId":"x"})", "参数错误"},
      {R"({"step":60.5})", "参数错误"},
      {R"({"step":60.0})", "参数错误"},
      {R"({"step":6e1})", "参数错误"},
      {R"({"step":9223372036854775808})", "参数错误"},
      {R"({"step":60,"dbId":5})", "参数错误"},
      {R"({"step":60,"startTime":["2022-10-20 10:00:00"]})", "参数错误"},
      {"null", "时间步距不能为空"},
      {"{}", "时间步距不能为空"},
      {R"({"step":null,"startTime":"x","endTime":"x","dbId":"x"})", "时间步距不能为空"},
      {R"({"step":0,"startTime":"x","endTime":"x","dbId":"x"})", "时间步距不能为空"},
      {R"({"step":60})", "开始时间不能为空"},
      {R"({"step":60,"startTime":null,"endTime":"x","dbId":"x"})", "开始时间不能为空"},
      {R"({"step":60,"startTime":"x"})", "结束时间不能为空"},
      {R"({"step":60,"startTime":"x","endTime":""})", "结束时间不能为空"},
      {R"({"step":60,"startTime":"bad","endTime":"bad"})", "数据库id不为空"},
      {R"({"step":60,"startTime":"bad","endTime":"bad","dbId":""})", "数据库id不为空"},
      // The start is parsed first, then the end.
      {body("bad", "worse"), Bad("bad", "bad", "the year (YYYY, four digits)")},
      {body(kGood, "worse"), Bad("worse", "worse", "the year (YYYY, four digits)")},
      {body("2022/10/20 10:00:00", kGood), Bad("2022/10/20 10:00:00", "/10/20 10:00:00", "\"-\"")},
      {body("2022-1-20 10:00:00", kGood), Bad("2022-1-20 10:00:00", "1-20 10:00:00", "the month (MM, two digits)")},
      {body("2022-10-20T10:00:00", kGood), Bad("2022-10-20T10:00:00", "T10:00:00", "a space")},
      {body("2022-10-20 10:0:00", kGood), Bad("2022-10-20 10:0:00", "0:00", "the minute (MM, two digits)")},
      {body(" 2022-10-20 10:00:00", kGood),
         Bad(" 2022-10-20 10:00:00", " 2022-10-20 10:00:00", "the year (YYYY, four digits)")},
      {body("2022-13-20 10:00:00", kGood), OutOfRange("2022-13-20 10:00:00", "the month (01 to 12) is")},
      {body("2023-02-29 10:00:00", kGood),
         OutOfRange("2023-02-29 10:00:00", "the day (01 to the last of its month) is")},
      {body("2022-10-00 10:00:00", kGood),
         OutOfRange("2022-10-00 10:00:00", "the day (01 to the last of its month) is")},
      {body("2022-10-20 24:00:00", kGood), OutOfRange("2022-10-20 24:00:00", "the hour (00 to 23) is")},
      {body("2022-10-20 10:60:00", kGood), OutOfRange("2022-10-20 10:60:00", "the minute (00 to 59) is")},
      {body("2022-10-20 10:00:60", kGood), OutOfRange("2022-10-20 10:00:60", "the second (00 to 59) is")},
      {body("2022-10-20 10:00:00Z", kGood),
         R"(time "2022-10-20 10:00:00Z" is not YYYY-MM-DD HH:MM:SS: extra text "Z" at the end)"},
      {body("2022-10-20 10:00:00.", kGood),
         R"(time "2022-10-20 10:00:00." is not YYYY-MM-DD HH:MM:SS: extra text "." at the end)"},
      // Well-formed requests for libraries that do not exist.
      {body(kGood, kGood), "资产数据为空"},
      {body("2024-02-29 9:00:00.123456789", "2022-10-20 10:00:00,5"), "资产数据为空"},
      {HistoryBody(known.substr(0, 23), 60, kGood, kGood), "资产数据为空"},
      {HistoryBody("not hex at all", 60, kGood, kGood), "资产数据为空"},
      // Keys match in any case; unknown keys are ignored.
      {R"({"STEP":60,"StartTime":"2022-10-20 10:00:00","ENDTIME":"2022-10-20 10:00:00","dbid":")" + kUnknown +
           R"(","other":[1]})",
       "资产数据为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    boost::json::object env = Envelope(svc.Get("/stat/asset/info", c.body));
    EXPECT_EQ(env["errorNo"], 500);
    EXPECT_TRUE(env["result"].is_null());
    EXPECT_EQ(env["errorDesc"], c.desc.c_str());
  }

  // The known library answers, also when its id is written in upper case.
  std::string upper = known;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& id : {known, upper}) {
    boost::json::object env = Envelope(svc.Get("/stat/asset/info", HistoryBody(id, 60, kGood, kGood)));
    EXPECT_EQ(env["errorNo"], 200) << id << ": " << env;
  }
}

TEST(AssetCounts, FailureMessages) {
  VorlService svc;
  model::Database library;
  library.Name = svc.LibraryDb();
  std::string known = svc.Mongo().AddLibrary(library);
  for (const std::string& id : {kUnknown, known.substr(0, 23), known + "0", std::string("xyz")}) {
    SCOPED_TRACE(id);
    boost::json::object env = Envelope(svc.Get("/stat/asset/info/types/" + id));
    EXPECT_EQ(env["errorNo"], 500);
    EXPECT_TRUE(env["result"].is_null());
    EXPECT_EQ(env["errorDesc"], "资产数据为空");
  }
  // An empty id never reaches the handler: the route needs a segment.
  HttpReply empty = svc.Get("/stat/asset/info/types/");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "404 page not found");
}

// Counts run in parallel, yet with several failing definitions the answer
// is the message of the first one in stored order, whichever fails first.
TEST(AssetCounts, TheFirstFailingDefinitionInStoredOrderAnswers) {
  VorlService svc;
  const std::string db = svc.LibraryDb();
  svc.Mongo().AddDocs(db, "big", 20000);  // a count that takes a while, before the failures
  const std::string longName(300, 'n');
  struct Case {
    std::vector<model::DbAsset> defs;
    std::string failing;  // the collection whose count's message answers
  } cases[] = {
      {{Definition("a", "big", 10, "big"), Definition("b", "dollar", 20, "x$y"), Definition("c", "long", 30, longName)},
       "x$y"},
      {{Definition("a", "big", 10, "big"), Definition("c", "long", 30, longName), Definition("b", "dollar", 20, "x$y")},
       longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing.substr(0, 10));
    model::Database library;
    library.Name = db;
    library.Assets = c.defs;
    std::string id = svc.Mongo().AddLibrary(library);
    boost::json::object env = Envelope(svc.Get("/stat/asset/info/types/" + id));
    EXPECT_EQ(env["errorNo"], 500);
    EXPECT_TRUE(env["result"].is_null());
    // The server's own message for a count of that collection.
    auto [n, err] = repo::RepoDbCountDoc(repo::RepoSession{comm::Context::Make(), svc.Mongo().Handle()}, db, c.failing);
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(env["errorDesc"].as_string()), err.Message());
  }
}

// A client error of the database is answered with its own message: the
// library names a database that MongoDB refuses.
TEST(StatisticsEndpoints, DatabaseErrorsPassThrough) {
  VorlService svc;
  model::Database library;
  library.Name = "no/such$db";
  library.Assets = {{Definition("62aa00000000000000000001", "m", 10, "c")}};
  std::string id = svc.Mongo().AddLibrary(library);

  for (const std::string& target : {"/stat/asset/info/types/" + id, std::string("/stat/asset/info")}) {
    SCOPED_TRACE(target);
    std::string body = target.ends_with("info") ? HistoryBody(id, 60, kGood, kGood) : "";
    boost::json::object env = Envelope(svc.Get(target, body));
    EXPECT_EQ(env["errorNo"], 500);
    EXPECT_TRUE(env["result"].is_null());
    std::string desc(env["errorDesc"].as_string());
    EXPECT_FALSE(desc.empty());
    EXPECT_NE(desc, "资产数据为空");
  }
}

}  // namespace
