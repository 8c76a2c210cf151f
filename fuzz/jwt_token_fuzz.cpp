// The token check and the refresh of the token utility, on tokens taken as
// they come (header, query or cookie) or signed here from header and claims
// texts, under a signing lifetime chosen by the input.
//
// Input: line 1 the lifetime in hours; line 2 "bearer", "query", "cookie" or
// "sign"; then the token, or for "sign" a header JSON line and the claims JSON.

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <string>

#include "api/engine/request_context.h"
#include "api/engine/signing.h"
#include "api/jwt.h"
#include "comm/json.h"
#include "fuzz/fuzz_check.h"

namespace {

using api::engine::RequestContext;
namespace http = api::engine::http;

const std::string kKey = "fuzz-signing-key";

std::string_view Line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

api::engine::Request Carrying(std::string_view where, const std::string& token) {
  api::engine::Request req{http::verb::get, "/t", 11};
  if (where == "query") {
    req.target("/t?token=" + boost::urls::encode(token, boost::urls::unreserved_chars));
  } else if (where == "cookie") {
    req.set(http::field::cookie, "jwt=" + token);
  } else {
    req.set(http::field::authorization, "Bearer " + token);
  }
  return req;
}

struct Outcome {
  bool passed = false;
  std::string errorDesc;
};

// Runs handler on a fresh request and checks the shape of its answer.
Outcome Run(const api::engine::HandlerFunc& handler, api::engine::Request req, const api::UtilsJwt& jwt) {
  RequestContext c(std::move(req), "127.0.0.1");
  if (!c.ParseTarget()) return {};
  handler(c);
  Outcome out;
  if (!c.IsAborted()) {
    out.passed = true;
    return out;
  }
  FUZZ_CHECK(c.Res()[http::field::www_authenticate] == "JWT realm=" + jwt.Realm());
  auto [body, err] = comm::ParseJson(c.Res().body());
  FUZZ_CHECK(!err && body.is_object());
  FUZZ_CHECK(body.at("errorNo") == 401);
  const auto& status = body.at("result").at("status");
  FUZZ_CHECK(status == 400 || status == 401 || status == 403);
  out.errorDesc = std::string(body.at("errorDesc").as_string());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = FuzzText(data, size);
  std::string_view hours = Line(rest);
  conf::JwtConf settings{"fuzz", kKey, 0};
  std::from_chars(hours.data(), hours.data() + hours.size(), settings.TimeoutHour);
  auto [jwt, makeErr] = api::UtilsJwt::Make(settings);
  FUZZ_CHECK(!makeErr && jwt);

  std::string where(Line(rest));
  std::string token;
  if (where == "sign") {
    std::string_view header = Line(rest);
    token = api::SignToken(header, rest, kKey);
    where = "bearer";
  } else {
    token = std::string(rest);
  }

  const api::engine::HandlerFunc check = jwt->MiddleFunc();
  RequestContext c(Carrying(where, token), "127.0.0.1");
  if (c.ParseTarget()) {
    check(c);
    if (!c.IsAborted()) {
      // Let through: the signature is ours and the claims name a user with a state.
      size_t dot = token.rfind('.');
      FUZZ_CHECK(dot != std::string::npos);
      auto signature = api::engine::Base64UrlDecode(token.substr(dot + 1));
      FUZZ_CHECK(signature && *signature == api::engine::HmacSha256(kKey, token.substr(0, dot)));
      const auto* user = c.GetAs<api::JWTUser>(api::identityKey);
      const auto* claims = c.GetAs<boost::json::object>(api::kJwtPayloadKey);
      FUZZ_CHECK(user && claims);
      FUZZ_CHECK(user->State > 0);
      FUZZ_CHECK(claims->at("id").as_string() == user->ID);
      FUZZ_CHECK(claims->at("exp").to_number<double>() >= static_cast<double>(comm::Time::Now().UnixSeconds()));
    }
  }

  // A refresh hands out a token whose signature and lifetime the check accepts.
  RequestContext r(Carrying(where, token), "127.0.0.1");
  if (!r.ParseTarget()) return 0;
  jwt->RefreshHandler()(r);
  if (r.IsAborted()) return 0;
  auto [answer, err] = comm::ParseJson(r.Res().body());
  FUZZ_CHECK(!err && answer.at("errorNo") == 200);
  std::string fresh(answer.at("result").at("token").as_string());
  Outcome again = Run(check, Carrying("bearer", fresh), *jwt);
  FUZZ_CHECK(again.errorDesc != "signature is invalid");
  if (settings.TimeoutHour > 0 && settings.TimeoutHour < 1000000) {
    FUZZ_CHECK(again.errorDesc != "Token is expired" && again.errorDesc != "token is expired");
  }
  return 0;
}
