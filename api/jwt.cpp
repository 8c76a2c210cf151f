#include "api/jwt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "api/controller.h"
#include "api/engine/signing.h"
#include "comm/last_words.h"
#include "comm/output.h"

namespace api {

struct UtilsJwt::Settings {
  std::string realm;
  std::string key;
  int64_t timeout = 0;      // seconds
  int64_t max_refresh = 0;  // seconds, counted from "orig_iat"
};

namespace {

const std::string kBadLogin = "用户名/密码 不正确";

// Bits, because one token can fail in both ways; RefreshHandler has to tell a merely expired token
// from one that is also bad otherwise.
enum Failure : unsigned { kExpired = 1, kOther = 2 };

// message and failures are set together: an empty message goes with failures 0. The claims are
// filled before the time and signature checks, so they may be present in a refused token.
struct Checked {
  boost::json::object claims;
  std::string message;  // empty: the token is good
  unsigned failures = 0;
};

// Writes message only on failure, so Verify can pass its own result field in.
std::optional<boost::json::object> DecodeSegment(std::string_view segment, std::string& message) {
  auto bytes = engine::Base64UrlDecode(segment);
  if (!bytes) {
    message = "illegal base64 data in token";
    return std::nullopt;
  }
  auto [value, err] = comm::ParseJson(*bytes);
  if (err) {
    message = err.Message();
    return std::nullopt;
  }
  if (!value.is_object()) {
    message = "token segment is not a JSON object";
    return std::nullopt;
  }
  return std::move(value.as_object());
}

// Well-formedness, algorithm, time claims and signature, in this order; of
// the time and signature checks the last failure names the refusal.
Checked Verify(const UtilsJwt::Settings& s, std::string_view token) {
  Checked out;
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused here.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    out.message = "token contains an invalid number of segments";
    out.failures = kOther;
    return out;
  }
  auto header = DecodeSegment(token.substr(0, a), out.message);
  std::optional<boost::json::object> claims;
  if (header) claims = DecodeSegment(token.substr(a + 1, b - a - 1), out.message);
  // Claims are decoded only after the header, so having claims means the header may be
  // dereferenced below.
  if (!claims) {
    out.failures = kOther;
    return out;
  }
  const auto* alg = header->if_contains("alg");
  // Only the exact text "HS256" passes, so the token cannot choose another algorithm.
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") {
    out.message = "invalid signing algorithm";
    out.failures = kOther;
    return out;
  }
  out.claims = std::move(*claims);
  double now = static_cast<double>(comm::Time::Now().UnixSeconds());
  auto check = [&](const char* key, const char* message, unsigned kind, auto bad) {
    const auto* v = out.claims.if_contains(key);
    // An absent claim passes, and so does the number 0; a claim that is not a number fails.
    // Callers that need a claim must test for it themselves, as MiddleFunc does for "exp".
    if (!v) return;
    if (!v->is_number() || (v->to_number<double>() != 0 && bad(v->to_number<double>()))) {
      out.message = message;
      out.failures |= kind;
    }
  };
  // The end is exclusive: with exp 1000 the token is good at 999 and expired at 1000.
  check("exp", "Token is expired", kExpired, [&](double t) { return !(now < t); });
  check("iat", "Token used before issued", kOther, [&](double t) { return t > now; });
  check("nbf", "Token is not valid yet", kOther, [&](double t) { return t > now; });
  auto signature = engine::Base64UrlDecode(token.substr(b + 1));
  // Signs the received text up to the second dot, not re-encoded JSON, whose spacing or key order
  // could differ. As this check comes last, an expired token with a bad signature carries both
  // bits and cannot be refreshed.
  if (!signature || !engine::ConstantTimeEqual(*signature, engine::HmacSha256(s.key, token.substr(0, b)))) {
    out.message = "signature is invalid";
    out.failures |= kOther;
  }
  return out;
}

// The first non-empty token of header, query and cookie; else the last
// source's failure.
comm::Error FindToken(const engine::RequestContext& c, std::string& token) {
  comm::Error err;
  std::string auth = c.Header("Authorization");
  size_t space = auth.find(' ');
  if (auth.empty()) {
    err = comm::Error("auth header is empty");
  } else if (space == std::string::npos || auth.substr(0, space) != "Bearer") {
    err = comm::Error("auth header is invalid");
  } else {
    token = auth.substr(space + 1);
  }
  if (token.empty()) {
    token = c.Query("token");
    if (token.empty()) err = comm::Error("query token is empty");
  }
  if (token.empty()) {
    token = c.Cookie("jwt").value_or("");
    if (token.empty()) err = comm::Error("cookie token is empty");
  }
  return token.empty() ? err : comm::Error();
}

std::string StatusMessage(const comm::Error& err) {
  comm::Println("HTTPStatusMessageFunc", err);
  return err.Message();
}

void UnauthorizedAnswer(engine::RequestContext& c, int code, const std::string& message) {
  boost::json::object data;
  if (message == kBadLogin) {
    data["status"] = -1;
    data["token"] = message;
    ResultFail401(c, "账号密码不对", boost::json::value(std::move(data)));
    return;
  }
  comm::Println("xxxxx");
  comm::Println(message, code);
  data["status"] = code;
  data["token"] = message;
  ResultFail401(c, message, boost::json::value(std::move(data)));
}

void Refuse(engine::RequestContext& c, const UtilsJwt::Settings& s, int code, const comm::Error& err) {
  std::string message = StatusMessage(err);
  c.SetHeader("WWW-Authenticate", "JWT realm=" + s.realm);
  c.Abort();
  UnauthorizedAnswer(c, code, message);
}

std::string ClaimsJson(const boost::json::object& claims) { return comm::ToJson(boost::json::value(claims)).value; }

const char kHeader[] = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace

// Fills a user from the claims and stops at the first of id, phone, role and parent that is
// missing or not a string. Perms is not read and stays empty. Without a "state" claim, State stays
// 0 unless require_state makes that an error.
comm::Result<JWTUser> ClaimsUser(const boost::json::object& claims, bool require_state) {
  JWTUser user;
  auto text = [&](const char* key, std::string& out) -> comm::Error {
    const auto* v = claims.if_contains(key);
    if (!v || !v->is_string()) return comm::Error(std::string("token claim \"") + key + "\" is not a text");
    out = std::string(v->get_string());
    return {};
  };
  for (auto [key, out] : {std::pair{"id", &user.ID}, std::pair{"phone", &user.Phone}, std::pair{"role", &user.Role},
                          std::pair{"parent", &user.Parent}}) {
    if (comm::Error err = text(key, *out)) return {{}, err};
  }
  const auto* state = claims.if_contains("state");
  if (!state) {
    if (require_state) return {{}, comm::Error("token claim \"state\" is not a number")};
    return {user, {}};
  }
  if (!state->is_number()) return {{}, comm::Error("token claim \"state\" is not a number")};
  double d = std::trunc(state->to_number<double>());
  // Converting a double outside the int32 range is undefined, so it is clamped first: 3e9 becomes
  // 2147483647, and 1.9 was already cut to 1.
  d = std::clamp(d, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  user.State = static_cast<int32_t>(d);
  return {user, {}};
}

// The signature covers both encoded segments and the dot between them, the same span that Verify
// recomputes.
std::string SignToken(std::string_view header_json, std::string_view claims_json, std::string_view key) {
  std::string signing_input = engine::Base64UrlEncode(header_json) + "." + engine::Base64UrlEncode(claims_json);
  return signing_input + "." + engine::Base64UrlEncode(engine::HmacSha256(key, signing_input));
}

comm::Result<std::shared_ptr<UtilsJwt>> UtilsJwt::Make(const conf::JwtConf& settings) {
  if (settings.Key.empty()) return {nullptr, comm::Error("secret key is required")};
  auto s = std::make_shared<Settings>();
  s->realm = settings.Realm.empty() ? "vorl" : settings.Realm;
  s->key = settings.Key;
  // Lifetimes past any real use are held where "now" plus or minus them still fits.
  constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / 3600 / 2;
  // At the limit, hours * 3600 is about half the int64 range, which leaves room for adding or
  // subtracting the current time.
  const int64_t hours = std::clamp(settings.TimeoutHour, -kMaxHours, kMaxHours);
  // 0 hours gives a one-hour token but a max_refresh of 0; 24 hours gives 86400 seconds for both.
  s->timeout = (hours == 0 ? 1 : hours) * 3600;
  s->max_refresh = hours * 3600;
  return {std::shared_ptr<UtilsJwt>(new UtilsJwt(std::move(s))), {}};
}

const std::string& UtilsJwt::Realm() const { return jwt->realm; }

namespace {

UtilsJwt::TokenCheck CheckRequestToken(const UtilsJwt::Settings& s, const engine::RequestContext& c) {
  UtilsJwt::TokenCheck out;
  std::string token;
  if (comm::Error err = FindToken(c, token)) return {401, err};
  Checked checked = Verify(s, token);
  if (!checked.message.empty()) return {401, comm::Error(checked.message)};
  const auto* exp = checked.claims.if_contains("exp");
  if (!exp) return {400, comm::Error("missing exp field")};
  if (std::trunc(exp->to_number<double>()) < static_cast<double>(comm::Time::Now().UnixSeconds()))
    return {401, comm::Error("token is expired")};
  auto [user, err] = ClaimsUser(checked.claims, false);
  out.claims = std::move(checked.claims);
  if (err) {
    out.code = 401;
    out.err = err;
    return out;
  }
  out.user = user;
  if (user.State <= 0) {
    out.code = 403;
    out.err = comm::Error("you don't have permission to access this resource");
  }
  return out;
}

}  // namespace

UtilsJwt::TokenCheck UtilsJwt::Check(const engine::RequestContext& c) const { return CheckRequestToken(*jwt, c); }

engine::HandlerFunc UtilsJwt::MiddleFunc() const {
  return [s = jwt](engine::RequestContext& c) {
    TokenCheck checked = CheckRequestToken(*s, c);
    if (checked.claims) c.Set(std::string(kJwtPayloadKey), std::move(*checked.claims));
    if (checked.user) c.Set(identityKey, *checked.user);
    if (checked.code != 0) Refuse(c, *s, checked.code, checked.err);
  };
}

engine::HandlerFunc UtilsJwt::LoginHandler() const {
  return [s = jwt](engine::RequestContext& c) { Refuse(c, *s, 401, comm::Error(kBadLogin)); };
}

engine::HandlerFunc UtilsJwt::RefreshHandler() const {
  return [s = jwt](engine::RequestContext& c) {
    std::string token;
    if (comm::Error err = FindToken(c, token)) return Refuse(c, *s, 401, err);
    Checked checked = Verify(*s, token);
    if (checked.failures & kOther) return Refuse(c, *s, 401, comm::Error(checked.message));
    const auto* orig = checked.claims.if_contains("orig_iat");
    if (!orig || !orig->is_number()) return Refuse(c, *s, 400, comm::Error("missing orig_iat field"));
    int64_t now = comm::Time::Now().UnixSeconds();
    if (orig->to_number<double>() < static_cast<double>(now - s->max_refresh))
      return Refuse(c, *s, 401, comm::Error("token is expired"));
    boost::json::object claims = std::move(checked.claims);
    claims["exp"] = now + s->timeout;
    claims["orig_iat"] = now;
    RefreshResponse(c, 200, SignToken(kHeader, ClaimsJson(claims), s->key), comm::Time::FromUnix(now + s->timeout));
  };
}

engine::HandlerFunc UtilsJwt::LogoutHandler() const {
  return [](engine::RequestContext& c) { ResultSuc(c, true); };
}

// Writes the four text claims and the state that ClaimsUser reads back; Perms is not carried. The
// clock is read once, so the "exp" claim and the returned expiry agree.
JwtToken UtilsJwt::JwtCreateToken(const JWTUser& data) const {
  boost::json::object claims;
  claims["id"] = data.ID;
  claims["phone"] = data.Phone;
  claims["role"] = data.Role;
  claims["parent"] = data.Parent;
  claims["state"] = data.State;
  int64_t now = comm::Time::Now().UnixSeconds();
  claims["exp"] = now + jwt->timeout;
  claims["orig_iat"] = now;
  return {SignToken(kHeader, ClaimsJson(claims), jwt->key), comm::Time::FromUnix(now + jwt->timeout), {}};
}

void UtilsJwt::LoginResponse(engine::RequestContext& c, int code, const std::string& token, const comm::Time& expire,
                             const boost::json::object& claims) {
  comm::Println("LoginResponse==>", code);
  boost::json::object answer;
  answer["expire"] = expire.Local().FormatRFC3339Nano();
  answer["token"] = token;
  answer["user"] = claims;
  ResultSuc(c, boost::json::value(std::move(answer)));
}

void UtilsJwt::RefreshResponse(engine::RequestContext& c, int code, const std::string& token, const comm::Time& expire) {
  boost::json::object answer;
  answer["expire"] = expire.Local().FormatRFC3339Nano();
  answer["status"] = code;
  answer["token"] = token;
  ResultSuc(c, boost::json::value(std::move(answer)));
}

std::shared_ptr<UtilsJwt> NewUitlsJwt(const conf::AppConf& app) {
  auto [jwt, err] = UtilsJwt::Make(app.Jwt);
  if (err) {
    std::string line = comm::TimeStamp() + " JWT Error:" + err.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    comm::ExitExplained();
    std::exit(1);
  }
  return jwt;
}

}  // namespace api
