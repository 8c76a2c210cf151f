// Routing, middleware and static files of the running service.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/api/service_fixture.h"

namespace {

const HttpHeaders kOrigin = {{"Origin", "http://other.example"}};

void ExpectNotFound(const HttpReply& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
}

TEST(Routing, RoutesRedirectsAndNotFound) {
  VorlService svc;
  int port = svc.Port();

  struct Redirect {
    std::string target, location;
  };
  for (const Redirect& r : {Redirect{"/stat/asset/info/", "/stat/asset/info"},
                            Redirect{"/stat/test/print/?a=1", "/stat/test/print?a=1"},
                            Redirect{"/stat/asset/info/types/x/", "/stat/asset/info/types/x"}}) {
    SCOPED_TRACE(r.target);
    HttpReply reply = svc.Get(r.target);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("location"), r.location);
  }

  struct Miss {
    std::string method, target;
  };
  for (const Miss& m : {Miss{"GET", "/asset/info"}, Miss{"GET", "/stat/nothing"}, Miss{"GET", "/stat"},
                        Miss{"POST", "/stat/asset/info"}, Miss{"DELETE", "/stat/asset/info"},
                        Miss{"POST", "/stat/asset/info/types/x"}, Miss{"OPTIONS", "/stat/asset/info"}}) {
    SCOPED_TRACE(m.method + " " + m.target);
    ExpectNotFound(HttpDo(port, m.method, m.target));
  }
}

TEST(Routing, Cors) {
  VorlService svc;
  int port = svc.Port();

  // A preflight from another origin is answered by the CORS middleware, on
  // the 404 chain since no OPTIONS route exists.
  for (std::string target : {"/stat/asset/info", "/stat/nothing"}) {
    SCOPED_TRACE(target);
    HttpReply pre = HttpDo(port, "OPTIONS", target, kOrigin);
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
    EXPECT_EQ(pre.Header("access-control-allow-headers"), "Origin,Content-Length,Content-Type,Authorization");
    EXPECT_EQ(pre.Header("access-control-max-age"), "43200");
    EXPECT_FALSE(pre.Has("access-control-allow-credentials"));
    EXPECT_FALSE(pre.Has("access-control-expose-headers"));
  }
  // Without Origin, or from the service's own origin, CORS does nothing.
  ExpectNotFound(HttpDo(port, "OPTIONS", "/stat/asset/info"));
  ExpectNotFound(HttpDo(port, "OPTIONS", "/stat/asset/info", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}));

  HttpReply api = svc.Get("/stat/asset/info/types/x", "", kOrigin);
  EXPECT_EQ(Envelope(api)["errorDesc"], "资产数据为空");
  EXPECT_EQ(api.Header("access-control-allow-origin"), "*");
  EXPECT_FALSE(api.Has("access-control-allow-methods"));
  EXPECT_FALSE(svc.Get("/stat/asset/info/types/x").Has("access-control-allow-origin"));
}

TEST(Routing, StaticFiles) {
  VorlService svc;
  int port = svc.Port();

  for (const HttpHeaders& headers : {HttpHeaders{}, kOrigin}) {
    HttpReply a = svc.Get("/public/a.txt", "", headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "static a\n");
    EXPECT_FALSE(a.Has("access-control-allow-origin")) << "static files pass no CORS";
  }
  EXPECT_EQ(svc.Get("/public/sub/b.txt").body, "static b\n");
  HttpReply head = HttpDo(port, "HEAD", "/public/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(HttpDo(port, "POST", "/public/a.txt").status, 404);
  // No OPTIONS route: a preflight takes the 404 chain, which has CORS.
  EXPECT_EQ(HttpDo(port, "OPTIONS", "/public/a.txt", kOrigin).status, 204);

  // Missing files and directories without an index page; no listings.
  for (std::string target : {"/public/missing.txt", "/public/empty/", "/public/sub/", "/public/"}) {
    SCOPED_TRACE(target);
    HttpReply r = svc.Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("b.txt"), std::string::npos);
  }

  // Nothing outside static/ is served: app.yaml holds the signing key.
  for (const std::string& target : std::vector<std::string>{"/public/../app.yaml", "/public/%2e%2e/app.yaml", "/public/..%2fapp.yaml", "/public/%2e%2e%2fapp.yaml",
        "/public/sub/../../app.yaml", "/public/sub/%2e%2e/%2e%2e/app.yaml", "/public/up/app.yaml",
        "/public/up/static/../app.yaml", "/public/%2fapp.yaml", "/public/..%5capp.yaml",
        "/public/" + svc.Dir().string() + "/app.yaml", "/public/%00/../app.yaml"}) {
    SCOPED_TRACE(target);
    HttpReply r = svc.Get(target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find(VorlService::kSecret), std::string::npos);
  }
}

TEST(Routing, BodyOverTheLimitIsRefused) {
  VorlService svc;
  std::string answer = HttpRaw(svc.Port(),
                               "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2097152\r\n\r\n{\"step\":");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(Envelope(svc.Get("/stat/asset/info", "{}"))["errorDesc"], "时间步距不能为空") << "still serving";
}

TEST(Routing, LoggerLineAfterEachApiRequest) {
  VorlService svc;
  Process& p = svc.Proc();

  svc.Get("/stat/test/print?x=1");
  ASSERT_TRUE(p.WaitForOut("      127.0.0.1=> /stat/test/print\n")) << p.Out();
  svc.Get("/stat/asset/info", "", {{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_TRUE(p.WaitForOut("    203.0.113.9=> /stat/asset/info\n")) << p.Out();
  svc.Get("/stat/asset/info/types/abc", "", {{"X-Real-IP", "2001:db8::1"}});
  ASSERT_TRUE(p.WaitForOut("    2001:db8::1=> /stat/asset/info/types/abc\n")) << p.Out();

  // The group's logger prints before the request log of the same request.
  std::string out = p.Out();
  size_t line = out.find("=> /stat/test/print\n");
  size_t next = out.find('\n', line) + 1;
  std::string log = out.substr(next, out.find('\n', next) - next);
  EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
  EXPECT_NE(log.find("/stat/test/print"), std::string::npos) << log;

  // Requests outside the group get only the request log.
  svc.Get("/stat/nothing");
  svc.Get("/public/a.txt");
  ASSERT_TRUE(p.WaitForOut("GET     /public/a.txt")) << p.Out();
  out = p.Out();
  EXPECT_NE(out.find("GET     /stat/nothing"), std::string::npos) << out;
  EXPECT_EQ(out.find("=> /stat/nothing"), std::string::npos) << out;
  EXPECT_EQ(out.find("=> /public"), std::string::npos) << out;
}

TEST(Routing, EmptyNameServesAtTheRoot) {
  VorlService svc(ServiceOptions{.name = ""});
  EXPECT_EQ(Envelope(svc.Get("/asset/info"))["errorDesc"], "参数错误");
  EXPECT_EQ(Envelope(svc.Get("/asset/info/types/x"))["errorDesc"], "资产数据为空");
  HttpReply print = svc.Get("/test/print");
  EXPECT_EQ(print.status, 200);
  EXPECT_EQ(print.body, "");
  EXPECT_EQ(svc.Get("/asset/info/").Header("location"), "/asset/info");
  ExpectNotFound(svc.Get("/stat/asset/info"));
  ExpectNotFound(svc.Get("/"));
  EXPECT_EQ(svc.Get("/public/a.txt").body, "static a\n");
  EXPECT_TRUE(svc.Proc().WaitForOut("      127.0.0.1=> /asset/info\n")) << svc.Proc().Out();
}

}  // namespace
