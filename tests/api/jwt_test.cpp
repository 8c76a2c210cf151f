// Token authentication over real HTTP: lookup order, every refusal with its
// envelope and header, the callbacks, and tokens issued here.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/controller.h"
#include "api/engine/signing.h"
#include "api/jwt.h"
#include "comm/time.h"
#include "tests/api/engine/http_fixture.h"

using api::engine::RequestContext;
using Outcome = comm::Result<comm::AnyValue>;

namespace {

// Signs tokens by hand with the key the server uses and sends them to routes that answer with the
// user found in the token. Claims, Token and Good build what is sent, while Refusal and kUser
// build the whole body expected back. Claims and kUser describe the same user, so they have to
// change together. The tests that send requests each make a Fixture of their own, which holds the
// UtilsJwt, the routes and the running server.
const std::string kKey = "unit-test-signing-key";
const std::string kRealm = "vorl-test";
const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

int64_t Now() { return comm::Time::Now().UnixSeconds(); }

// The extra text goes in just before the closing brace, so it has to begin with a comma:
// ,"state":1 gives {"id":"u1",...,"parent":"p0","state":1}.
std::string Claims(const std::string& extra) {
  return R"({"id":"u1","phone":"138","role":"admin","parent":"p0")" + extra + "}";
}
// Key and header can be replaced so that a case can sign with a wrong key or name another
// algorithm. The claims are signed as given, whether or not they make sense.
std::string Token(const std::string& claims, const std::string& key = kKey, const std::string& header = kHS256) {
  return api::SignToken(header, claims, key);
}
// Valid for 600 seconds from the call, which leaves ample time for a test to run.
std::string Good() { return Token(Claims(R"(,"state":1,"exp":)" + std::to_string(Now() + 600))); }

// errorNo is 401 whatever the status, which shows only inside the result: a missing exp gives
// errorNo 401 with status 400. The message appears twice and is inserted as it is, so quotes in it
// must already be escaped, as in the case with the numeric id.
std::string Refusal(int status, const std::string& message) {
  return R"({"errorNo":401,"result":{"status":)" + std::to_string(status) + R"(,"token":")" + message +
         R"("},"errorDesc":")" + message + R"("})";
}

struct Fixture {
  // The third setting is the token lifetime in hours.
  explicit Fixture(conf::JwtConf settings = {kRealm, kKey, 1}) {
    svc.Engine = api::NewHttpEngine("k");
    auto [jwt, err] = api::UtilsJwt::Make(settings);
    // Throws because the fatal gtest assertions return from the function they stand in and cannot
    // be used in a constructor.
    if (err) throw std::runtime_error(err.Message());
    svc.JWT = jwt;
    auto g = svc.NewRouteGroup("/t");
    auto me = [](RequestContext&, api::ApiSession& s) -> Outcome {
      if (!s.User) return {std::string("no user"), {}};
      return {*s.User, {}};
    };
    g.GETJWT("/me", me);
    g.POSTJWT("/me", me);
    g.DeleteJWT("/me", me);
    g.group->POST("/login", {svc.JWT->LoginHandler()});
    g.group->GET("/refresh", {svc.JWT->RefreshHandler()});
    g.group->POST("/logout", {svc.JWT->LogoutHandler()});
    // Calls LoginResponse directly with fixed values, since the login handler on /login refuses
    // the credentials sent to it here.
    g.group->GET("/login-answer", {[](RequestContext& c) {
      boost::json::object claims{{"id", "u1"}, {"state", 1}};
      api::UtilsJwt::LoginResponse(c, 200, "tok", comm::Time::FromUnix(1666258510), claims);
    }});
    server = std::make_unique<TestServer>(svc.Engine);
  }
  api::Service svc;
  std::unique_ptr<TestServer> server;
};

const std::string kUser =
    R"({"errorNo":200,"result":{"id":"u1","parent":"p0","phone":"138","role":"admin","perms":"","state":1},"errorDesc":""})";

}  // namespace

// The cases also fix the order of the checks. A token both expired and badly signed is refused for
// its signature, so the signature is judged before the times. A missing or zero state is refused
// with status 403 although the token itself is valid. The two texts "Token is expired" and "token
// is expired" differ in their first letter: the first answers an exp in the past, the second an
// exp of 0.
TEST(JwtCheck, LookupAndRefusals) {
  Fixture f;
  // Read once for all cases. The one whose exp equals this second holds however long the test
  // takes, since a token counts as expired from that second on.
  int64_t now = Now();
  std::string future = std::to_string(now + 600), past = std::to_string(now - 600);
  struct Case {
    std::string name;
    Headers headers;
    std::string query;
    std::string body;  // the whole envelope expected
  };
  // The token is looked for in the header, then the query, then the cookie. With none found, the
  // message is that of the last place, so it speaks of the cookie even when no cookie was sent.
  // "Bearer" is matched with its case: "bearer" counts as no header token, and the search goes on
  // to the query. A token found earlier wins, so the junk in the query is not looked at. A state
  // of 1e30 is clamped to 2147483647 instead of overflowing.
  const std::vector<Case> cases = {
      {"no token", {}, "", Refusal(401, "cookie token is empty")},
      {"header", {{"Authorization", "Bearer " + Good()}}, "", kUser},
      {"query", {}, "?token=" + Good(), kUser},
      {"cookie", {{"Cookie", "a=b; jwt=" + Good()}}, "", kUser},
      {"lower-case head falls back to the query", {{"Authorization", "bearer " + Good()}}, "?token=" + Good(), kUser},
      {"lower-case head alone", {{"Authorization", "bearer " + Good()}}, "", Refusal(401, "cookie token is empty")},
      {"header wins over a bad query", {{"Authorization", "Bearer " + Good()}}, "?token=junk", kUser},
      {"malformed", {{"Authorization", "Bearer abc"}}, "", Refusal(401, "token contains an invalid number of segments")},
      {"expired", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + past))}}, "",
       Refusal(401, "Token is expired")},
      {"exp is the current second", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + std::to_string(now)))}},
       "", Refusal(401, "Token is expired")},
      {"exp not a number", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":"soon")"))}}, "",
       Refusal(401, "Token is expired")},
      {"bad signature", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + future), "other")}}, "",
       Refusal(401, "signature is invalid")},
      {"expired and badly signed", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + past), "x")}},
       "", Refusal(401, "signature is invalid")},
      {"HS512", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + future), kKey, R"({"alg":"HS512"})")}},
       "", Refusal(401, "invalid signing algorithm")},
      {"alg none", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + future), kKey, R"({"alg":"none"})")}},
       "", Refusal(401, "invalid signing algorithm")},
      {"iat ahead", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + future + R"(,"iat":)" + future))}},
       "", Refusal(401, "Token used before issued")},
      {"nbf ahead", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":)" + future + R"(,"nbf":)" + future))}},
       "", Refusal(401, "Token is not valid yet")},
      {"missing exp", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1)"))}}, "", Refusal(400, "missing exp field")},
      {"exp 0", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1,"exp":0)"))}}, "", Refusal(401, "token is expired")},
      {"state 0", {{"Authorization", "Bearer " + Token(Claims(R"(,"state":0,"exp":)" + future))}}, "",
       Refusal(403, "you don't have permission to access this resource")},
      {"no state", {{"Authorization", "Bearer " + Token(Claims(R"(,"exp":)" + future))}}, "",
       Refusal(403, "you don't have permission to access this resource")},
      {"id of the wrong type",
       {{"Authorization", "Bearer " + Token(R"({"id":5,"phone":"1","role":"r","parent":"p","state":1,"exp":)" + future + "}")}},
       "", Refusal(401, R"(token claim \"id\" is not a text)")},
      {"huge state is clamped, still positive",
       {{"Authorization", "Bearer " + Token(Claims(R"(,"state":1e30,"exp":)" + future))}}, "",
       R"({"errorNo":200,"result":{"id":"u1","parent":"p0","phone":"138","role":"admin","perms":"","state":2147483647},"errorDesc":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = f.server->Do("GET", "/t/me" + c.query, c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    // Taken from the expected body. Refusals with status 400 or 403 count too, as their errorNo is
    // 401, so they must carry the realm header as well; accepted requests must not.
    bool refused = c.body.rfind(R"({"errorNo":401)", 0) == 0;
    EXPECT_EQ(r.Header("www-authenticate"), refused ? "JWT realm=" + kRealm : "");
  }
  // Every method of the token variants checks the token.
  EXPECT_EQ(f.server->Do("POST", "/t/me").body, Refusal(401, "cookie token is empty"));
  EXPECT_EQ(f.server->Do("DELETE", "/t/me", {{"Authorization", "Bearer " + Good()}}).body, kUser);
}

TEST(JwtCheck, RefusalPrintsItsLines) {
  Fixture f;
  OutputCapture out;
  f.server->Do("GET", "/t/me");
  auto lines = out.Lines();
  ASSERT_GE(lines.size(), 3u) << out.Text();
  // The lines are compared by position, so a further print ahead of them in the refusal path would
  // fail this test.
  EXPECT_EQ(lines[0], "HTTPStatusMessageFunc cookie token is empty");
  EXPECT_EQ(lines[1], "xxxxx");
  EXPECT_EQ(lines[2], "cookie token is empty 401");
}

// The signature check agrees with a published HS256 example: its token is
// long expired, so a correct check fails on "exp" only, not on the signature.
TEST(JwtCheck, PublishedExampleSignatureVerifies) {
  // The settings take the key as raw bytes, so the base64url text has to be decoded first; used as
  // it stands it would give another signature.
  auto key = api::engine::Base64UrlDecode("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  Fixture f({kRealm, *key, 1});
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(f.server->Do("GET", "/t/me", {{"Authorization", "Bearer " + token}}).body, Refusal(401, "Token is expired"));
  std::string flipped = token;
  // The last of the 43 characters holds four bits of the 32-byte signature and two unused ones. k
  // is 100100 and j is 100011, so the upper four bits differ and the signature really changes. A
  // swap for l, 100101, would touch only an unused bit.
  flipped.back() = flipped.back() == 'k' ? 'j' : 'k';
  EXPECT_EQ(f.server->Do("GET", "/t/me", {{"Authorization", "Bearer " + flipped}}).body,
            Refusal(401, "signature is invalid"));
}

TEST(JwtIssue, CreatedTokenIsAcceptedAndCarriesTheUser) {
  Fixture f({kRealm, kKey, 2});
  api::JWTUser user{"u9", "p9", "139", "editor", "ignored", 3};
  auto [token, expire, err] = f.svc.JWT->JwtCreateToken(user);
  ASSERT_FALSE(err);
  size_t dot = token.find('.');
  // Cuts out the middle segment, between the first and the last dot: in "h.c.s" these are at 1 and
  // 3, which gives one character from position 2.
  auto claims_json = api::engine::Base64UrlDecode(token.substr(dot + 1, token.rfind('.') - dot - 1));
  ASSERT_TRUE(claims_json);
  auto claims = boost::json::parse(*claims_json).as_object();
  // The five user claims id, phone, role, parent and state, with exp and orig_iat. perms is not
  // written to the token, so the user read back has it empty.
  EXPECT_EQ(claims.size(), 7u);
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("orig_iat").as_int64(), 2 * 3600);
  EXPECT_EQ(expire.UnixSeconds(), claims.at("exp").as_int64());
  EXPECT_FALSE(claims.contains("perms"));
  EXPECT_EQ(f.server->Do("GET", "/t/me", {{"Authorization", "Bearer " + token}}).body,
            R"({"errorNo":200,"result":{"id":"u9","parent":"p9","phone":"139","role":"editor","perms":"","state":3},"errorDesc":""})");
}

TEST(JwtHandlers, LoginRefreshLogout) {
  Fixture f;
  Reply login = f.server->Do("POST", "/t/login", {}, R"({"username":"a","password":"b"})");
  EXPECT_EQ(login.body, R"({"errorNo":401,"result":{"status":-1,"token":"用户名/密码 不正确"},"errorDesc":"账号密码不对"})");
  EXPECT_EQ(login.Header("www-authenticate"), "JWT realm=" + kRealm);

  EXPECT_EQ(f.server->Do("POST", "/t/logout").body, R"({"errorNo":200,"result":true,"errorDesc":""})");

  // An expired token within the refresh window gets a new one that passes.
  int64_t now = Now();
  // A refresh goes by orig_iat and not by exp: with exp ten seconds past in both cases, an
  // orig_iat 1800 seconds old is accepted here and one 7200 seconds old is refused below.
  std::string old = Token(Claims(R"(,"state":1,"exp":)" + std::to_string(now - 10) + R"(,"orig_iat":)" +
                                 std::to_string(now - 1800)));
  Reply refresh = f.server->Do("GET", "/t/refresh", {{"Authorization", "Bearer " + old}});
  auto answer = boost::json::parse(refresh.body).as_object();
  ASSERT_EQ(answer.at("errorNo").as_int64(), 200) << refresh.body;
  auto result = answer.at("result").as_object();
  EXPECT_EQ(result.at("status").as_int64(), 200);
  std::string fresh(result.at("token").as_string());
  // The body equals kUser, so the refreshed token has kept the user's claims, state included.
  EXPECT_EQ(f.server->Do("GET", "/t/me", {{"Authorization", "Bearer " + fresh}}).body, kUser);

  struct Case {
    std::string name, token, body;
  };
  // Each token has one reason to be refused: the badly signed one, for instance, is not expired
  // and has a current orig_iat, so only its signature can be at fault.
  const Case refused[] = {
      {"beyond the refresh window",
       Token(Claims(R"(,"exp":)" + std::to_string(now - 10) + R"(,"orig_iat":)" + std::to_string(now - 7200))),
       Refusal(401, "token is expired")},
      {"badly signed", Token(Claims(R"(,"exp":)" + std::to_string(now + 10) + R"(,"orig_iat":)" + std::to_string(now)), "x"),
       Refusal(401, "signature is invalid")},
      {"no orig_iat", Token(Claims(R"(,"exp":)" + std::to_string(now + 10))), Refusal(400, "missing orig_iat field")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.server->Do("GET", "/t/refresh", {{"Authorization", "Bearer " + c.token}}).body, c.body);
  }
}

TEST(JwtHandlers, LoginAnswerHasSortedKeysAndLocalTime) {
  Fixture f;
  OutputCapture out;
  Reply r = f.server->Do("GET", "/t/login-answer");
  // Built with the same conversion to local time as the answer is expected to use, so the test
  // does not depend on the time zone of the machine.
  std::string expire = comm::Time::FromUnix(1666258510).Local().FormatRFC3339Nano();
  EXPECT_EQ(r.body, R"({"errorNo":200,"result":{"expire":")" + expire +
                        R"(","token":"tok","user":{"id":"u1","state":1}},"errorDesc":""})");
  EXPECT_EQ(out.Lines().at(0), "LoginResponse==> 200");
}

TEST(JwtSettings, EmptyKeyIsRefusedAndEndsTheProcess) {
  auto [jwt, err] = api::UtilsJwt::Make({kRealm, "", 1});
  EXPECT_EQ(err.Message(), "secret key is required");
  EXPECT_EQ(api::UtilsJwt::Make({"", "k", 0}).value->Realm(), "vorl");
  conf::AppConf app;
  // Make returns its error to the caller, but NewUitlsJwt ends the process with code 1.
  // EXPECT_EXIT runs it in a child process, so the test run itself goes on, and looks for the
  // message in the child's stderr.
  EXPECT_EXIT(api::NewUitlsJwt(app), testing::ExitedWithCode(1), "JWT Error:secret key is required");
}
