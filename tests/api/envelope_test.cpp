// The reply envelope and the three handler wrappers, over real HTTP.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "api/api.h"
#include "api/controller.h"
#include "api/jwt.h"
#include "tests/api/engine/http_fixture.h"

using api::engine::RequestContext;
using Outcome = comm::Result<comm::AnyValue>;

namespace {

// Puts handlers behind the wrappers on a real server and compares the reply bodies byte for byte,
// so the order of keys and the escaping count as well. A test that needs the server builds a
// Fixture, adds its routes to the group, calls Start and then sends requests, with OutputCapture
// collecting what is printed meanwhile. The outcome is told by errorNo inside the body. The stack
// dump and the envelope constructors are called directly, without a server.
struct Item {
  std::string Name;
  int64_t Count = 0;
  [[maybe_unused]] static constexpr std::string_view kTypeName = "test.Item";
  // Gives the JSON names and their order: Item{"mesh", 3} is written as {"name":"mesh","count":3}.
  static constexpr auto Fields() {
    return std::tuple{comm::F("Name", &Item::Name, "name"), comm::F("Count", &Item::Count, "count")};
  }
};

struct Fixture {
  Fixture() {
    svc.Engine = api::NewHttpEngine("k");
    // The debug wrapper builds its user from these three settings. The /me reply shows how: the id
    // fills both "id" and "parent", perms stays empty and state is 0.
    svc.DebugUserId = "u1";
    svc.DebugUserPhone = "13800000000";
    svc.DebugUserRole = "admin";
    group = svc.NewRouteGroup("/t");
    group.group->Use(api::Logger());
  }
  // Separate from the constructor so that a test can add its routes first.
  void Start() { server = std::make_unique<TestServer>(svc.Engine); }
  api::Service svc;
  api::RouteGroup group;
  // Declared last and so destroyed first, while the service and the group still exist.
  std::unique_ptr<TestServer> server;
};

const char kJson[] = "application/json; charset=utf-8";

}  // namespace

TEST(Envelope, OutcomesOfThePlainWrapper) {
  Fixture f;
  struct Case {
    std::string path;
    api::Handler handler;
    std::string body;  // empty: no envelope at all
  };
  // A returned error puts its text in errorDesc with a null result, and a value returned beside it
  // is dropped. An exception does the reverse: its text becomes the result and errorDesc is a
  // fixed message; a value the JSON writer refuses, such as NaN, ends the same way. An HTTPError
  // keeps its number even when that is 0 or -1, also when wrapped, where "ctx" and "zero" give
  // "ctx: zero". Other errors get 500, including an HTTPResult returned as an error, whose 404 is
  // lost.
  const std::vector<Case> cases = {
      {"/record", [](RequestContext&, api::ApiSession&) -> Outcome { return {Item{"mesh", 3}, {}}; },
       R"({"errorNo":200,"result":{"name":"mesh","count":3},"errorDesc":""})"},
      {"/escapes", [](RequestContext&, api::ApiSession&) -> Outcome { return {std::string("<a>&b"), {}}; },
       R"({"errorNo":200,"result":"\u003ca\u003e\u0026b","errorDesc":""})"},
      {"/empty-list", [](RequestContext&, api::ApiSession&) -> Outcome { return {std::vector<Item>{}, {}}; },
       R"({"errorNo":200,"result":[],"errorDesc":""})"},
      {"/null-result",
       [](RequestContext&, api::ApiSession&) -> Outcome { return {std::shared_ptr<Item>(), {}}; },
       R"({"errorNo":200,"result":null,"errorDesc":""})"},
      {"/http-error", [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, api::HTTPError{404, "没有"}}; },
       R"({"errorNo":404,"result":null,"errorDesc":"没有"})"},
      {"/http-error-0", [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, api::HTTPError{0, "zero"}}; },
       R"({"errorNo":0,"result":null,"errorDesc":"zero"})"},
      {"/http-error-1", [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, api::HTTPError{1, "one"}}; },
       R"({"errorNo":1,"result":null,"errorDesc":"one"})"},
      {"/http-error-minus-1", [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, api::HTTPError{-1, "minus"}}; },
       R"({"errorNo":-1,"result":null,"errorDesc":"minus"})"},
      {"/wrapped-http-error-0",
       [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, comm::Error(api::HTTPError{0, "zero"}).Wrap("ctx")}; },
       R"({"errorNo":0,"result":null,"errorDesc":"ctx: zero"})"},
      {"/result-as-error",
       [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, api::NewFailResultWithCode("envelope", 404)}; },
       R"({"errorNo":500,"result":null,"errorDesc":"envelope"})"},
      {"/error-drops-result",
       [](RequestContext&, api::ApiSession&) -> Outcome { return {Item{"x", 1}, comm::Error("参数错误")}; },
       R"({"errorNo":500,"result":null,"errorDesc":"参数错误"})"},
      {"/throw", [](RequestContext&, api::ApiSession&) -> Outcome { throw std::runtime_error("bad <thing>"); },
       R"({"errorNo":500,"result":"bad \u003cthing\u003e","errorDesc":"系统异常"})"},
      {"/throw-text", [](RequestContext&, api::ApiSession&) -> Outcome { throw std::string("plain text"); },
       R"({"errorNo":500,"result":"plain text","errorDesc":"系统异常"})"},
      {"/index-past-end",
       [](RequestContext&, api::ApiSession&) -> Outcome {
         std::vector<int> v;
         // On an empty vector at(3) throws std::out_of_range. The expected text is the wording of
         // libstdc++, so this case depends on that standard library. It contains a parenthesis
         // followed by a quote, which would end a plain raw string early, hence the j delimiter.
         return {v.at(3), {}};
       },
       R"j({"errorNo":500,"result":"vector::_M_range_check: __n (which is 3) \u003e= this-\u003esize() (which is 0)","errorDesc":"系统异常"})j"},
      {"/nan", [](RequestContext&, api::ApiSession&) -> Outcome { return {std::nan(""), {}}; },
       R"({"errorNo":500,"result":"json: unsupported value: NaN","errorDesc":"系统异常"})"},
      {"/nothing", [](RequestContext&, api::ApiSession&) -> Outcome { return {}; }, ""},
  };
  for (const auto& c : cases) f.group.GET(c.path, c.handler);
  f.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Made anew for each case, so the log line looked for below can only come from this request.
    OutputCapture out;
    Reply r = f.server->Do("GET", "/t" + c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    // A handler that returns neither value nor error leaves the reply without a body and without a
    // content type, though the status is still 200.
    EXPECT_EQ(r.Header("content-type"), c.body.empty() ? "" : kJson);
    // The group's Logger runs after the wrapper, also after a failure.
    EXPECT_NE(out.Text().find("=> /t" + c.path + "\n"), std::string::npos) << out.Text();
  }
}

TEST(Envelope, FailureCatcherPrintsItsLines) {
  Fixture f;
  f.group.GET("/throw", [](RequestContext&, api::ApiSession&) -> Outcome { throw std::runtime_error("it broke"); });
  f.Start();
  // Started after the server, so that nothing printed during the setup can shift the lines, which
  // are compared by position.
  OutputCapture out;
  f.server->Do("GET", "/t/throw");
  auto lines = out.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "recover success.");
  EXPECT_EQ(lines[1], "it broke");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the line is left open.
  EXPECT_EQ(lines[2].rfind("buf thread ", 0), 0u) << lines[2];
  EXPECT_NE(out.Text().find("(current)"), std::string::npos);
}

TEST(Envelope, StackDumpIsCut) {
  std::string dump = api::ThreadsDump(100);
  EXPECT_EQ(dump.size(), 100u);
  // Shows that a whole dump is longer than 100 bytes, so the dump above was really cut at its
  // limit and did not just happen to end there.
  EXPECT_GT(api::ThreadsDump(65536).size(), 100u);
}

TEST(Envelope, DebugIdentityWrapper) {
  Fixture f;
  // User is read without a null check, because this wrapper supplies the debug user though the
  // request carries no token.
  f.group.GETJWTTest("/me", [](RequestContext&, api::ApiSession& s) -> Outcome { return {*s.User, {}}; });
  f.group.POSTJWTTest("/nothing", [](RequestContext&, api::ApiSession&) -> Outcome { return {}; });
  f.group.DeleteJWTTEST("/fail", [](RequestContext&, api::ApiSession&) -> Outcome { return {{}, comm::Error("debug failed")}; });
  f.group.GETJWTTest("/throw", [](RequestContext&, api::ApiSession&) -> Outcome { throw std::runtime_error("x"); });
  f.Start();
  EXPECT_EQ(f.server->Do("GET", "/t/me").body,
            R"({"errorNo":200,"result":{"id":"u1","parent":"u1","phone":"13800000000","role":"admin","perms":"","state":0},"errorDesc":""})");
  // Here an empty outcome still gets an envelope with a null result, where the plain wrapper sends
  // no body at all.
  EXPECT_EQ(f.server->Do("POST", "/t/nothing").body, R"({"errorNo":200,"result":null,"errorDesc":""})");
  OutputCapture out;
  EXPECT_EQ(f.server->Do("DELETE", "/t/fail").body, R"({"errorNo":500,"result":null,"errorDesc":"debug failed"})");
  EXPECT_EQ(out.Lines().at(0), "debug failed");
  // An exception under this wrapper has "error" as its errorDesc, not the text used by the plain
  // wrapper.
  EXPECT_EQ(f.server->Do("GET", "/t/throw").body, R"({"errorNo":500,"result":"x","errorDesc":"error"})");
}

// The token wrapper reads the claims the token check left in the context.
TEST(Envelope, TokenWrapperUserFromClaims) {
  Fixture f;
  // Stands in for the token check: a handler placed ahead of the wrapper in the same chain, which
  // stores the parsed claims under the key the wrapper reads. The pointer it captures points to a
  // string literal, so it stays valid for as long as the route exists.
  auto with_claims = [](const char* json) {
    return [json](RequestContext& c) { c.Set(std::string(api::kJwtPayloadKey), boost::json::parse(json).as_object()); };
  };
  api::JWTHander who = [](RequestContext&, api::ApiSession& s) -> Outcome {
    if (!s.User) return {std::string("no user"), {}};
    return {*s.User, {}};
  };
  struct Case {
    const char* claims;
    std::string body;
  };
  // A missing or null id means no user and is not an error. Once an id is there, the other claims
  // must have the right types: a missing phone or a state given as text fails the request. A
  // fractional state is cut towards zero, so 2.9 gives 2 and -7.5 gives -7, where rounding down
  // would give -8.
  const Case cases[] = {
      {R"({"id":"a","phone":"p","role":"r","parent":"q","state":2.9})",
       R"({"errorNo":200,"result":{"id":"a","parent":"q","phone":"p","role":"r","perms":"","state":2},"errorDesc":""})"},
      {R"({"id":"a","phone":"p","role":"r","parent":"q","state":-7.5})",
       R"({"errorNo":200,"result":{"id":"a","parent":"q","phone":"p","role":"r","perms":"","state":-7},"errorDesc":""})"},
      {R"({"phone":"p"})", R"({"errorNo":200,"result":"no user","errorDesc":""})"},
      {R"({"id":null})", R"({"errorNo":200,"result":"no user","errorDesc":""})"},
      {R"({"id":"a","role":"r","parent":"q","state":1})",
       R"({"errorNo":500,"result":"token claim \"phone\" is not a text","errorDesc":"系统异常"})"},
      {R"({"id":7,"phone":"p","role":"r","parent":"q","state":1})",
       R"({"errorNo":500,"result":"token claim \"id\" is not a text","errorDesc":"系统异常"})"},
      {R"({"id":"a","phone":"p","role":"r","parent":"q","state":"1"})",
       R"({"errorNo":500,"result":"token claim \"state\" is not a number","errorDesc":"系统异常"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index serves as the path, /c0, /c1 and so on, since the claims themselves are JSON and
    // would not fit in one.
    f.group.group->GET("/c" + std::to_string(i), {with_claims(cases[i].claims), api::ResultJWTWrapper(who, f.svc)});
  }
  // No handler stores claims on this route, and the wrapper treats that like claims without an id.
  f.group.group->GET("/none", {api::ResultJWTWrapper(who, f.svc)});
  f.Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].claims);
    EXPECT_EQ(f.server->Do("GET", "/t/c" + std::to_string(i)).body, cases[i].body);
  }
  EXPECT_EQ(f.server->Do("GET", "/t/none").body, R"({"errorNo":200,"result":"no user","errorDesc":""})");
}

TEST(Envelope, Constructors) {
  struct Case {
    api::HTTPResult r;
    std::string json;
  };
  const Case cases[] = {
      {api::NewOkResult(std::string("x")), R"({"errorNo":200,"result":"x","errorDesc":""})"},
      {api::NewFailResult("f"), R"({"errorNo":500,"result":null,"errorDesc":"f"})"},
      {api::NewFailResultWithData("f", 3), R"({"errorNo":500,"result":3,"errorDesc":"f"})"},
      {api::NewFailResultWithCode("f", 418), R"({"errorNo":418,"result":null,"errorDesc":"f"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::ToJson(c.r).value, c.json);
  // Turned into an error, a result keeps its description but not its number: 404 becomes code 0.
  // The /result-as-error case shows the effect in a reply, where errorNo is 500.
  comm::Error as_error = api::NewFailResultWithCode("desc", 404);
  EXPECT_EQ(as_error.Message(), "desc");
  EXPECT_EQ(as_error.Code(), 0);
}
