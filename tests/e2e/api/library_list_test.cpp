// The library list the dashboard's picker reads: off unless the operator
// serves it, then with or without the token check.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <utility>

#include "api/jwt.h"
#include "tests/e2e/api/service_fixture.h"

namespace {

std::string Token(int64_t expires) {
  return api::SignToken(R"({"alg":"HS256","typ":"JWT"})",
                        R"({"id":"u1","phone":"138","role":"admin","parent":"p0","state":1,"exp":)" +
                            std::to_string(expires) + "}",
                        VorlService::kSecret);
}

// (id, label) of the listed libraries, from an envelope with errorNo 200.
std::set<std::pair<std::string, std::string>> Listed(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  std::set<std::pair<std::string, std::string>> out;
  if (r.status != 200) return out;
  const auto env = boost::json::parse(r.body).as_object();
  EXPECT_EQ(env.at("errorNo").as_int64(), 200) << r.body;
  EXPECT_FALSE(env.at("result").at("more").as_bool());
  for (const auto& l : env.at("result").at("libraries").as_array())
    out.emplace(l.at("dbId").as_string().c_str(), l.at("label").as_string().c_str());
  return out;
}

struct Mode {
  const char* name;
  const char* yaml;  // the Dashboard section, or nothing
  bool served, token;
};

TEST(LibraryList, OffByDefaultThenWithOrWithoutTheToken) {
  const Mode modes[] = {{"absent", "", false, false},
                        {"0", "Dashboard:\n  LibraryList: 0\n", false, false},
                        {"1: behind the token", "Dashboard:\n  LibraryList: 1\n", true, true},
                        {"2: to all", "Dashboard:\n  LibraryList: 2\n", true, false}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    ServiceOptions o;
    o.extra_yaml = m.yaml;
    VorlService svc(o);
    std::set<std::pair<std::string, std::string>> want;
    for (const char* label : {"first library", "second \"library\""}) {
      model::Database library;
      library.Name = svc.LibraryDb();
      library.Label = label;
      want.emplace(svc.Mongo().AddLibrary(library), label);
    }
    const auto info = boost::json::parse(svc.Get("/.well-known/vorl").body).as_object();
    if (!m.served) {
      EXPECT_EQ(svc.Get("/stat/asset/libraries").status, 404);
      EXPECT_FALSE(info.contains("libraries")) << info;
      continue;
    }
    ASSERT_TRUE(info.contains("libraries")) << info;
    EXPECT_EQ(info.at("libraries").as_string(), "/stat/asset/libraries");
    const HttpHeaders good = {{"Authorization", "Bearer " + Token(comm::Time::Now().UnixSeconds() + 600)}};
    EXPECT_EQ(Listed(svc.Get("/stat/asset/libraries", "", good)), want);
    HttpReply bare = svc.Get("/stat/asset/libraries");
    const HttpHeaders stale = {{"Authorization", "Bearer " + Token(comm::Time::Now().UnixSeconds() - 5)}};
    HttpReply expired = svc.Get("/stat/asset/libraries", "", stale);
    if (m.token) {
      // Refused as every token route refuses: in the envelope, with the realm.
      for (const HttpReply* r : {&bare, &expired}) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(boost::json::parse(r->body).at("errorNo").as_int64(), 401) << r->body;
        EXPECT_EQ(r->Header("www-authenticate"), "JWT realm=e2e");
        EXPECT_EQ(r->body.find("first library"), std::string::npos) << r->body;
      }
    } else {
      EXPECT_EQ(Listed(bare), want);
    }
  }
}

}  // namespace
