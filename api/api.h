#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/engine/engine.h"
#include "comm/any_value.h"
#include "comm/error.h"
#include "comm/json.h"
#include "comm/redis_client.h"
#include "conf/app_conf.h"
#include "db/db.h"
#include "db/repo/repo.h"

namespace api {

class UtilsJwt;
struct Service;

// The user behind a request: from a token, or the configured debug identity.
struct JWTUser {
  std::string ID;
  std::string Parent;
  std::string Phone;
  std::string Role;
  std::string Perms;
  int32_t State = 0;

  static constexpr std::string_view kTypeName = "api.JWTUser";
  static constexpr auto Fields() {
    return std::tuple{comm::F("ID", &JWTUser::ID, "id"),          comm::F("Parent", &JWTUser::Parent, "parent"),
                      comm::F("Phone", &JWTUser::Phone, "phone"), comm::F("Role", &JWTUser::Role, "role"),
                      comm::F("Perms", &JWTUser::Perms, "perms"), comm::F("State", &JWTUser::State, "state")};
  }
};

// What a handler gets besides the request; a new one for every request.
struct ApiSession {
  const Service* Svc = nullptr;
  std::optional<JWTUser> User;

  // A fresh repository context (never cancelled) over Svc->Mongo.
  repo::RepoSession CreateRepoCtx() const;
};

// The one handler signature: a result (an empty AnyValue for none) and an
// error. Throwing is also allowed; the wrapper catches it.
using Handler = std::function<comm::Result<comm::AnyValue>(engine::Context&, ApiSession&)>;
using JWTHander = Handler;

// A route group of the engine with its service. Copies share the group, so
// middleware added through one is seen by all.
struct RouteGroup {
  std::shared_ptr<engine::RouterGroup> group;
  const Service* svc = nullptr;

  // runs: see engine::RouterGroup; kInline only for handlers that never block.
  void GET(std::string_view path, Handler handle, engine::Runs runs = engine::Runs::kOnPool) const;
  void POST(std::string_view path, Handler handle) const;
  // Token check first, then the token wrapper.
  void GETJWT(std::string_view path, JWTHander handle) const;
  void POSTJWT(std::string_view path, JWTHander handle) const;
  void DeleteJWT(std::string_view path, JWTHander handle) const;
  // The configured debug identity instead of a token.
  void GETJWTTest(std::string_view path, JWTHander handle) const;
  void POSTJWTTest(std::string_view path, JWTHander handle) const;
  void DeleteJWTTEST(std::string_view path, JWTHander handle) const;
};

// The HTTP side of the service. Routes keep a pointer to it, so it stays
// where it was made (NewHttpService gives a shared_ptr) and lives as long as
// its engine.
struct Service {
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<engine::Engine> Engine;
  std::shared_ptr<db::MongoDB> Mongo;
  std::shared_ptr<comm::RedisClient> Redis;  // may be empty
  int32_t Port = 0;
  std::string DebugUserId;
  std::string DebugUserPhone;
  std::string DebugUserRole;
  std::shared_ptr<UtilsJwt> JWT;
  conf::AppConfPtr Conf;

  // Serves on ":" + Port until the server stops; a listen failure only
  // shows on standard error.
  void Run() const;
  // A group of Engine under path, with the engine-wide middleware so far.
  RouteGroup NewRouteGroup(std::string_view path) const;
};

// The group's request logger: after the chain, "%15s=> %s" with the client
// address and the path.
engine::HandlerFunc Logger();

// The environment variable that holds the session-signing key.
inline constexpr const char* kSessionKeyEnv = "VORL_SESSION_KEY";

// The engine with its engine-wide middleware in this order: request log,
// crash recovery, cookie sessions "dcsession" signed with session_key,
// static files of "static" under "/public", CORS for all origins. An empty
// session_key gives a random key for this process only (no handler keeps
// session data, so nothing is lost across restarts).
std::shared_ptr<engine::Engine> NewHttpEngine(const std::string& session_key, engine::ServerOptions options = {});

}  // namespace api
