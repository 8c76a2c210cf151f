#pragma once

// What a handler needs: the user and session it is given, its signature, and
// the route group it is registered through.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/engine/runs.h"
#include "comm/any_value.h"
#include "comm/context.h"
#include "comm/error.h"
#include "comm/json.h"

namespace repo {
struct RepoSession;
}
namespace db {
class Store;
}

namespace api {

namespace engine {
class RequestContext;
class RouterGroup;
}  // namespace engine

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
  // The request's context: done when its client goes while the chain runs
  // on the handler pool (engine::RequestContext::Cancellation()) or when the
  // request's time for the store (Mongo.RequestTimeoutSecond) is up; null
  // for inline chains.
  comm::ContextPtr Ctx;

  // A repository context over Svc->Mongo with the request's context (a
  // fresh one, never cancelled, when it has none): once the client has
  // gone or its time is up, its operations fail with "context canceled" or
  // "context deadline exceeded" before they are sent
  // and a cursor being read is closed.
  repo::RepoSession CreateRepoCtx() const;
  // The library and snapshot store of Svc; nullptr when there is none.
  db::Store* Store() const;
};

// The one handler signature: a result (an empty AnyValue for none) and an
// error. Throwing is also allowed; the wrapper catches it.
using Handler = std::function<comm::Result<comm::AnyValue>(engine::RequestContext&, ApiSession&)>;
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

}  // namespace api
