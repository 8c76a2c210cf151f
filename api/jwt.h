#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/engine/request_context.h"
#include "comm/error.h"
#include "comm/time.h"
#include "conf/app_conf.h"

namespace api {

// Key of the identity the token check stores in the request context.
inline const std::string identityKey = "id";
// Key of the token's claims (a boost::json::object) in the request context.
inline constexpr std::string_view kJwtPayloadKey = "JWT_PAYLOAD";

struct JwtToken {
  std::string token;
  comm::Time expire;
  comm::Error err;
};

// The user named by a token's claims: "id", "phone", "role", "parent" as
// texts and "state" as a number (truncated toward zero into 32 bits). A
// claim missing or of another type is an error; "state" may be missing when
// require_state is false, giving 0.
comm::Result<JWTUser> ClaimsUser(const boost::json::object& claims, bool require_state);

// header.claims.signature with HS256 under key, from the JSON texts given.
std::string SignToken(std::string_view header_json, std::string_view claims_json, std::string_view key);

// HS256 tokens carrying a JWTUser, looked up in the "Authorization: Bearer"
// header, the query parameter "token", then the cookie "jwt". Every refusal
// sets "WWW-Authenticate: JWT realm=<realm>" and is answered with
// ResultFail401, the real status in the data's "status".
class UtilsJwt {
 public:
  // Refuses an empty key.
  static comm::Result<std::shared_ptr<UtilsJwt>> Make(const conf::JwtConf& settings);

  // The request check for a route chain.
  engine::HandlerFunc MiddleFunc() const;
  // The same check without an answer: code 0 when the token is good, else
  // the status the check refuses with and why; the claims and the user as
  // far as they were read.
  struct TokenCheck {
    int code = 0;
    comm::Error err;
    std::optional<boost::json::object> claims;
    std::optional<JWTUser> user;
  };
  TokenCheck Check(const engine::RequestContext& c) const;
  // Handlers for a group that mounts them. No credentials are kept, so every
  // login is refused.
  engine::HandlerFunc LoginHandler() const;
  engine::HandlerFunc RefreshHandler() const;
  engine::HandlerFunc LogoutHandler() const;

  // A token for data, valid for the configured lifetime.
  JwtToken JwtCreateToken(const JWTUser& data) const;

  // The answers to a login and a refresh that issued token.
  static void LoginResponse(engine::RequestContext& c, int code, const std::string& token, const comm::Time& expire,
                            const boost::json::object& claims);
  static void RefreshResponse(engine::RequestContext& c, int code, const std::string& token, const comm::Time& expire);

  const std::string& Realm() const;

  struct Settings;

 private:
  explicit UtilsJwt(std::shared_ptr<const Settings> jwt) : jwt(std::move(jwt)) {}
  std::shared_ptr<const Settings> jwt;
};

// UtilsJwt from the Jwt settings; a refusal writes "JWT Error:" and the
// reason on standard error and ends the process with status 1.
std::shared_ptr<UtilsJwt> NewUitlsJwt(const conf::AppConf& app);

}  // namespace api
