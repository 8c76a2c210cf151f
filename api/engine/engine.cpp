/*
 * Routes requests to handler chains and passes the server's life cycle on to Server. Registration
 * joins a group's prefix and middleware with a route's own handlers and puts the result in the
 * router. Prepare later finds the chain for a request, or settles on a 400, a redirect or the
 * not-found chain. Until Listen succeeds there is no server, and Serve and Stop return at once.
 */
#include "api/engine/engine.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdio>

#include "api/engine/server.h"
#include "api/engine/static_files.h"
#include "comm/time.h"

namespace api::engine {
namespace {

void NotFound(RequestContext& c) { c.Data(404, "text/plain", "404 page not found"); }

// Turns "/a/" into "/a" and "/a" into "/a/". A lone "/" would become "//", so Prepare keeps that
// path away from here.
std::string ToggleTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

// An encoded path with each segment in its shortest escaped form.
std::string CanonicalPath(std::string_view raw) {
  // The path is split before it is decoded, so an escaped slash inside a segment stays escaped:
  // "/%41%2Fb/" gives "/A%2Fb/". The last slash survives as an empty final segment.
  std::string out;
  while (!raw.empty()) {
    size_t slash = raw.find('/', 1);
    std::string_view seg = raw.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    out += '/';
    auto escaped = boost::urls::make_pct_string_view(seg);
    // A segment with a malformed escape can't be decoded and is kept as it came.
    out += escaped ? boost::urls::encode(escaped->decode(), boost::urls::pchars) : std::string(seg);
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash);
  }
  return out;
}

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view path) {
  // An empty path leaves the base as it is, while "/" adds a slash: "/api" with "" stays "/api",
  // with "/" it becomes "/api/".
  if (path.empty()) return std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  out += '/';
  out += path.substr(i);
  return out;
}

RouterGroup RouterGroup::Group(std::string_view path, HandlersChain handlers) const {
  // A copy, so middleware added to this group later does not reach the group returned.
  HandlersChain combined = handlers_;
  for (auto& h : handlers) combined.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, path), std::move(combined));
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers, Runs runs) const {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_, path), std::move(chain), runs);
}

void RouterGroup::Static(std::string_view prefix, const std::string& root) const {
  std::string pattern = JoinPaths(prefix, "/*filepath");
  HandlerFunc files = ServeFiles(root);
  // Handle puts the group's base in front, so the pattern must not contain it yet.
  Handle("GET", pattern, {files}, Runs::kInline);
  Handle("HEAD", pattern, {files}, Runs::kInline);
}

Engine::Engine(ServerOptions options) : options_(options), root_(this, "/", {}) { no_route_ = {NotFound}; }

Engine::~Engine() {
  if (server_) server_->Stop();
}

void Engine::Use(HandlerFunc middleware) {
  root_.Use(std::move(middleware));
  // The chain is rebuilt, not appended to, because NotFound has to stay last, behind the
  // middleware just added.
  no_route_ = root_.Handlers();
  no_route_.push_back(NotFound);
}

RouterGroup Engine::Group(std::string_view path, HandlersChain handlers) { return root_.Group(path, std::move(handlers)); }

void Engine::AddRoute(std::string_view method, const std::string& path, HandlersChain chain, Runs runs) {
  if (comm::Error err = router_.Add(method, path, std::move(chain), runs)) throw comm::Exception(err);
}

void Engine::Handle(RequestContext& c) const {
  Prepare(c);
  Run(c);
}

Runs Engine::Prepare(RequestContext& c) const {
  c.SetTrustedProxies(options_.trusted_proxies.get());
  if (!c.ParseTarget()) {
    c.Data(400, "text/plain; charset=utf-8", "400 Bad Request");
    return Runs::kInline;
  }
  Params params;
  Runs runs = Runs::kOnPool;
  const std::string* pattern = nullptr;
  // HEAD is answered as GET, without the body, where it has no route of its own.
  auto find = [&](std::string_view path, Params& found, Runs* where, const std::string** pat) {
    const HandlersChain* chain = router_.Find(c.Method(), path, found, where, pat);
    if (!chain && c.Method() == "HEAD") chain = router_.Find("GET", path, found, where, pat);
    return chain;
  };
  if (const HandlersChain* chain = find(c.RawPath(), params, &runs, &pattern)) {
    c.SetRoutePattern(pattern);
    c.Route(chain, std::move(params));
    return runs;
  }
  if (c.Method() != "CONNECT" && c.RawPath() != "/") {
    std::string other = ToggleTrailingSlash(c.RawPath());
    Params unused;
    // This lookup only tells whether the other spelling has a route; the chain it finds is not
    // run, as the client is sent there instead.
    if (find(other, unused, nullptr, nullptr)) {
      std::string location = CanonicalPath(other);
      if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
      // Clients may turn a redirected POST into a GET after a 301, while a 307 keeps method and
      // body. HEAD gets the 307 too.
      c.Status(c.Method() == "GET" ? 301 : 307);
      c.SetHeader("Location", location);
      return Runs::kInline;
    }
  }
  // The context is given the address of no_route_, so Use must not change that chain while
  // requests are served.
  c.Route(&no_route_, {});
  return Runs::kInline;
}

comm::Error Engine::Listen(const std::string& address) {
  if (server_) return comm::Error("engine: already listening");
  auto server = std::make_unique<Server>(*this, options_);
  if (comm::Error err = server->Listen(address)) return err;
  // Kept only once the address is bound, so a failed Listen leaves the engine without a server and
  // can be tried again.
  server_ = std::move(server);
  return {};
}

uint16_t Engine::Port() const { return server_ ? server_->Port() : 0; }

bool Engine::Saturated() const { return server_ && server_->Saturated(); }

void Engine::Serve() {
  if (server_) server_->Run();
}

void Engine::Stop() {
  if (server_) server_->Stop();
}

void Engine::StopAccepting() {
  if (server_) server_->StopAccepting();
}

void Engine::CloseIdle() {
  if (server_) server_->CloseIdle();
}

bool Engine::WaitForConnections(std::chrono::steady_clock::time_point deadline) {
  // Without a server there is nothing to wait for, which counts as success.
  return !server_ || server_->WaitForConnections(deadline);
}

void Engine::StartDrain() {
  draining_.store(true);
  // New connections are stopped before the idle ones are closed; the other way round, one accepted
  // in between could stay open and idle.
  StopAccepting();
  CloseIdle();
}

void Engine::CutShort() {
  if (server_) server_->CutShort();
}

comm::Error Engine::Run(const std::string& address) {
  if (comm::Error err = Listen(address)) {
    std::string line = comm::TimeStamp() + " listen on " + address + ": " + err.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return err;
  }
  Serve();
  return {};
}

}  // namespace api::engine
