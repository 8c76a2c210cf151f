#pragma once

// What the service needs: the record that holds the HTTP engine and what
// handlers reach through their session, and the engine it is built on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/engine/engine.h"
#include "api/handler.h"
#include "comm/nats.h"

namespace comm {
class RedisClient;
}
namespace conf {
struct AppConf;
}
namespace db {
class MongoDB;
class Store;
}

namespace api {

class UtilsJwt;
class Readiness;

// The HTTP side of the service. Routes keep a pointer to it, so it stays
// where it was made (NewHttpService gives a shared_ptr) and lives as long as
// its engine.
// The bus as main.cpp hands it to the routes: the service's connection
// (empty until it is made, and without a bus) and whether the event intake
// takes events (unset: not looked at).
struct BusLink {
  std::function<std::shared_ptr<comm::NatsBus>()> Center;
  std::function<bool()> IntakeUp;
};

struct Service {
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<engine::Engine> Engine;
  std::shared_ptr<db::MongoDB> Mongo;
  std::shared_ptr<db::Store> Store;          // over Mongo; empty when Mongo is
  std::shared_ptr<comm::RedisClient> Redis;  // may be empty
  BusLink Bus;
  int32_t Port = 0;
  std::string DebugUserId;
  std::string DebugUserPhone;
  std::string DebugUserRole;
  std::shared_ptr<UtilsJwt> JWT;
  std::shared_ptr<conf::AppConf> Conf;
  // What /readyz answers from; the orderly stop marks it stopping.
  std::shared_ptr<Readiness> Ready;

  // Serves on ":" + Port until the server stops; a listen failure only
  // shows on standard error.
  void Run() const;
  // Run in two steps: Listen binds ":" + Port; Serve serves until the
  // engine stops.
  comm::Error Listen() const;
  void Serve() const;
  // A group of Engine under path, with the engine-wide middleware so far.
  RouteGroup NewRouteGroup(std::string_view path) const;
};

// The group's request logger: after the chain, "%15s=> %s" with the client
// address and the path.
engine::HandlerFunc Logger();

// The environment variable that holds the session-signing key.
inline constexpr const char* kSessionKeyEnv = "VORL_SESSION_KEY";

// The engine with its engine-wide middleware in this order: request metrics, request log,
// crash recovery, cookie sessions "dcsession" signed with session_key,
// static files of "static" under "/public", CORS for all origins. An empty
// session_key gives a random key for this process only (no handler keeps
// session data, so nothing is lost across restarts).
std::shared_ptr<engine::Engine> NewHttpEngine(const std::string& session_key, engine::ServerOptions options = {});

}  // namespace api
