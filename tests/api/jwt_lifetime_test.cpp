// Token lifetimes at the ends of the configured range: tokens issued and
// refreshed under them are checked without overflow.

#include <gtest/gtest.h>

#include <limits>

#include "api/engine/request_context.h"
#include "api/jwt.h"
#include "comm/json.h"

namespace {

using api::engine::RequestContext;
namespace http = api::engine::http;

// Checks tokens without a server, by passing hand-made RequestContexts to MiddleFunc and
// RefreshHandler. Each lifetime gets its own UtilsJwt and a freshly issued token; if that is
// usable, it is also refreshed and the new token checked in turn. WithToken builds the request
// that carries a token.
api::engine::Request WithToken(const std::string& token) {
  api::engine::Request req{http::verb::get, "/t", 11};
  req.set(http::field::authorization, "Bearer " + token);
  return req;
}

TEST(JwtLifetime, ExtremeTimeoutHoursIssueAndRefreshUsableTokens) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t hours;
    bool usable;  // a fresh token passes the check
  };
  // In seconds, kMax hours overflow an int64_t at the multiplication; kMax / 3600 hours still fit,
  // but adding the current time overflows. Zero hours must still give a token that expires later
  // than now.
  const Case cases[] = {{kMax, true}, {kMax / 3600, true}, {1, true}, {0, true}, {-1, false}, {kMin, false}};
  const api::JWTUser user{"u1", "p0", "138", "admin", "", 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    auto [jwt, err] = api::UtilsJwt::Make({"vorl", "lifetime-key", c.hours});
    ASSERT_FALSE(err);
    api::JwtToken issued = jwt->JwtCreateToken(user);
    ASSERT_FALSE(issued.err);
    EXPECT_EQ(issued.expire > comm::Time::Now(), c.usable);

    RequestContext ctx(WithToken(issued.token), "127.0.0.1");
    ASSERT_TRUE(ctx.ParseTarget());
    jwt->MiddleFunc()(ctx);
    EXPECT_EQ(!ctx.IsAborted(), c.usable) << ctx.Res().body();
    if (!c.usable) continue;
    const auto* seen = ctx.GetAs<api::JWTUser>(api::identityKey);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->ID, "u1");

    // Each step gets a new context, because the abort flag and the response belong to the context.
    RequestContext refresh(WithToken(issued.token), "127.0.0.1");
    ASSERT_TRUE(refresh.ParseTarget());
    jwt->RefreshHandler()(refresh);
    ASSERT_FALSE(refresh.IsAborted()) << refresh.Res().body();
    auto [answer, perr] = comm::ParseJson(refresh.Res().body());
    ASSERT_FALSE(perr);
    RequestContext again(WithToken(std::string(answer.at("result").at("token").as_string())), "127.0.0.1");
    ASSERT_TRUE(again.ParseTarget());
    jwt->MiddleFunc()(again);
    EXPECT_FALSE(again.IsAborted()) << again.Res().body();
  }
}

}  // namespace
