/*
 * Builds the HTTP engine and registers routes on it. Registering a route first reports its full
 * path to the metrics as one that answers in the envelope, then gives the engine a chain that ends
 * in a result wrapper. Token routes put the JWT middleware before that wrapper; the test routes
 * have none. Service hands listening and serving on to its engine.
 */
#include "api/api.h"

#include <openssl/rand.h>

#include "api/controller.h"
#include "api/engine/cors.h"
#include "api/engine/recovery.h"
#include "api/engine/request_log.h"
#include "api/engine/session.h"
#include "api/jwt.h"
#include "api/ops.h"
#include "comm/context.h"
#include "comm/output.h"
#include "db/repo/repo.h"
#include "metrics/metrics.h"

namespace api {

repo::RepoSession ApiSession::CreateRepoCtx() const {
  // A session without a context gets a fresh one, and one without a service gets a null Mongo.
  return repo::RepoSession{Ctx ? Ctx : comm::Context::Make(), Svc ? Svc->Mongo : nullptr};
}

// The pointer is borrowed: the service keeps ownership. It is null without a service or while the
// service's store is empty.
db::Store* ApiSession::Store() const { return Svc ? Svc->Store.get() : nullptr; }

namespace {

// The route answers in the envelope: its failures are counted from 0.
void EnvelopeRoute(const engine::RouterGroup& group, std::string_view path) {
  metrics::EnvelopeRoute(engine::JoinPaths(group.BasePath(), path));
}

}  // namespace

void RouteGroup::GET(std::string_view path, Handler handle, engine::Runs runs) const {
  EnvelopeRoute(*group, path);
  group->GET(path, {ResultWrapper(std::move(handle), *svc)}, runs);
}
void RouteGroup::POST(std::string_view path, Handler handle) const {
  EnvelopeRoute(*group, path);
  group->POST(path, {ResultWrapper(std::move(handle), *svc)});
}
void RouteGroup::GETJWT(std::string_view path, JWTHander handle) const {
  EnvelopeRoute(*group, path);
  // The middleware has to stand before the wrapper, which reads the claims from the request
  // context. svc->JWT is dereferenced during registration, so it must be set before the first
  // token route is added.
  group->GET(path, {svc->JWT->MiddleFunc(), ResultJWTWrapper(std::move(handle), *svc)});
}
void RouteGroup::POSTJWT(std::string_view path, JWTHander handle) const {
  EnvelopeRoute(*group, path);
  group->POST(path, {svc->JWT->MiddleFunc(), ResultJWTWrapper(std::move(handle), *svc)});
}
void RouteGroup::DeleteJWT(std::string_view path, JWTHander handle) const {
  EnvelopeRoute(*group, path);
  group->DELETE(path, {svc->JWT->MiddleFunc(), ResultJWTWrapper(std::move(handle), *svc)});
}
void RouteGroup::GETJWTTest(std::string_view path, JWTHander handle) const {
  EnvelopeRoute(*group, path);
  group->GET(path, {ResultJWTTestWrapper(std::move(handle), *svc)});
}
void RouteGroup::POSTJWTTest(std::string_view path, JWTHander handle) const {
  EnvelopeRoute(*group, path);
  group->POST(path, {ResultJWTTestWrapper(std::move(handle), *svc)});
}
void RouteGroup::DeleteJWTTEST(std::string_view path, JWTHander handle) const {
  EnvelopeRoute(*group, path);
  group->DELETE(path, {ResultJWTTestWrapper(std::move(handle), *svc)});
}

void Service::Run() const {
  if (Engine) Engine->Run(comm::Sprintf(":%d", Port));
}

comm::Error Service::Listen() const {
  // Run and Serve quietly do nothing without an engine; here the caller gets an error to act on.
  if (!Engine) return comm::Error("no HTTP engine");
  return Engine->Listen(comm::Sprintf(":%d", Port));
}

void Service::Serve() const {
  if (Engine) Engine->Serve();
}

RouteGroup Service::NewRouteGroup(std::string_view path) const {
  // Engine must already be set when a group is made.
  return RouteGroup{std::make_shared<engine::RouterGroup>(Engine->Group(path)), this};
}

engine::HandlerFunc Logger() {
  return [](engine::RequestContext& c) {
    // Next runs the rest of the chain first, so the line is printed once the handlers have
    // returned; an exception that leaves Next skips it.
    c.Next();
    engine::LogLine().Right(c.ClientIP(), 15).Text("=> ").Text(c.RawPath()).Print();
  };
}

std::shared_ptr<engine::Engine> NewHttpEngine(const std::string& session_key, engine::ServerOptions options) {
  // Replaces any callback the caller put in options, and has to happen before the engine is
  // constructed from them.
  options.on_refused = engine::PrintRequestLine;
  auto engine = std::make_shared<engine::Engine>(options);
  engine->Use(RequestMetrics());
  engine->Use(engine::RequestLog());
  engine->Use(engine::Recovery());
  std::string key = session_key;
  if (key.empty()) {
    key.resize(12);
    // RAND_bytes returns 1 only on success; any other result throws, so the generated key is used
    // only when it was really filled.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
      throw comm::Exception("no random bytes for the session key");
  }
  engine->Use(engine::Sessions("dcsession", std::make_shared<engine::CookieStore>(key)));
  engine->Root().Static("/public", "static");
  engine::CorsConfig cors;
  cors.allow_headers.push_back("authorization");
  engine->Use(engine::Cors(cors));
  return engine;
}

}  // namespace api
