#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/engine/request_context.h"
#include "comm/drain.h"
#include "api/engine/router.h"
#include "api/engine/trusted_proxies.h"
#include "comm/error.h"

namespace api::engine {

class Engine;
class Server;

// Limits and threads of the HTTP server.
struct ServerOptions {
  size_t header_limit = 16 * 1024;   // larger request headers: 431
  size_t max_header_fields = 100;    // more header fields in one request: 431
  uint64_t body_limit = 1024 * 1024; // larger bodies: 413, refused before they are read
  std::chrono::seconds idle_timeout{60};    // a kept-alive connection that sends nothing is closed
  // To the end of the headers: from the accept for a connection's first
  // request, from its first byte for each later one.
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds body_timeout{60};
  std::chrono::seconds write_timeout{60};
  size_t max_connections = 10000;  // further connections get a 503 and are closed
  size_t max_connections_per_client = 1000;  // the same for one peer address; 0: no share
  // The same for one of the trusted proxies (which carry many clients'
  // requests) in place of the per-client share; 0: half of max_connections.
  size_t max_connections_per_proxy = 0;
  int network_threads = 4;         // one event loop each: reading, writing, inline chains
  // An answer is written at once, not through the event loop, and when the
  // read before it took all the socket held, the next request is awaited
  // with a readiness wait instead of a read that would find nothing.
  bool direct_io = true;
  int handler_threads = 64;        // running the other chains, which may block on the database
  // Request bodies and parsed headers held at once, over all connections and
  // from one peer address; a request past either is refused with a 503 and
  // the connection closed.
  uint64_t body_budget = 32 * 1024 * 1024;
  uint64_t body_budget_per_client = 8 * 1024 * 1024;
  // Chains waiting for a handler thread; past it a request gets a 503 with Retry-After.
  size_t max_queued = 1024;
  // The same for the chains of one client; 0: a quarter of max_queued.
  size_t max_queued_per_client = 0;
  // Handler threads the chains of one client may run at once: at most
  // handler_threads_per_client (0: no bound of its own), and with
  // fair_thread_share no more than the threads left free to the others
  // (always one). Its further chains wait in its turn.
  size_t handler_threads_per_client = 0;
  bool fair_thread_share = false;
  // Peers that may use the last few connections past the whole cap (health
  // checks of an operator); null: the loopback addresses 127.0.0.1 and ::1.
  std::shared_ptr<const TrustedProxies> operators;
  // Route patterns (inline ones) that an operator's connection past every
  // share is still served, one request on it; empty: such a connection is
  // refused as any other.
  std::vector<std::string> operator_routes;
  // Told how long each chain waited for a handler thread, and of each refusal.
  std::function<void(std::chrono::duration<double>)> on_queue_wait;
  std::function<void()> on_queue_full;
  // Peers whose forwarding headers are believed; null: every peer's. When
  // set, the chains a trusted proxy passes on count against the shares of
  // the client its headers name, not of the proxy.
  std::shared_ptr<const TrustedProxies> trusted_proxies;
  // Told of each request refused with a 503 once read (its status set),
  // so that it can be logged with its client.
  std::function<void(RequestContext&)> on_refused;
};

// A prefix with its own middleware. Routes registered on a group get the
// group's middleware as it is at that moment, then their own handlers.
// Registration conflicts raise comm::Exception. A route runs on the handler
// pool unless registered with Runs::kInline, which its registrant may only
// choose when nothing in the whole chain (middleware included) ever blocks.
class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  RouterGroup Group(std::string_view path, HandlersChain handlers = {}) const;
  void Use(HandlerFunc middleware) { handlers_.push_back(std::move(middleware)); }
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              Runs runs = Runs::kOnPool) const;
  void GET(std::string_view path, HandlersChain handlers, Runs runs = Runs::kOnPool) const {
    Handle("GET", path, std::move(handlers), runs);
  }
  void POST(std::string_view path, HandlersChain handlers) const { Handle("POST", path, std::move(handlers)); }
  void DELETE(std::string_view path, HandlersChain handlers) const { Handle("DELETE", path, std::move(handlers)); }
  void PUT(std::string_view path, HandlersChain handlers) const { Handle("PUT", path, std::move(handlers)); }
  void HEAD(std::string_view path, HandlersChain handlers) const { Handle("HEAD", path, std::move(handlers)); }
  void OPTIONS(std::string_view path, HandlersChain handlers) const { Handle("OPTIONS", path, std::move(handlers)); }
  // GET and HEAD of prefix + "/*filepath", answered from the directory root
  // on the network thread.
  void Static(std::string_view prefix, const std::string& root) const;

  const std::string& BasePath() const { return base_; }
  const HandlersChain& Handlers() const { return handlers_; }

 private:
  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

// Router, engine-wide middleware and the server. Routes and middleware are
// set up before serving and only read afterwards.
//
// A failing handler (one that throws) is caught by the first of three layers
// it reaches. The service's result wrappers (api/controller.h) catch what a
// route handler throws and answer the JSON envelope with status 200:
// "errorNo" 500, the failure's text as "result", "系统异常" (the debug-user
// wrapper: "error") as "errorDesc". Crash recovery (Recovery(), installed
// by api::NewHttpEngine) catches what escapes the rest of the chain
// (middleware, raw handlers, a wrapper failing to write its envelope): the
// failure, the request's headers with credentials masked and the stack go
// to standard error, and the answer is status 500 with an empty body. The
// server's connection catches what escapes Handle itself (an engine without
// Recovery): status 500 with an empty body, nothing printed, and the
// connection goes on.
class Engine : public comm::Drainable {
 public:
  explicit Engine(ServerOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middleware, run in installation order for every request,
  // also for those without a route. Groups made later inherit it. It must
  // never block: it runs on the network thread for inline routes and for
  // requests without a route.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view path, HandlersChain handlers = {});
  RouterGroup& Root() { return root_; }

  // Binds "host:port" (":port" for all interfaces; port 0 picks a free one).
  comm::Error Listen(const std::string& address);
  uint16_t Port() const;
  // Serves until Stop(); Listen first. Returns once the network and
  // handler threads have ended.
  void Serve();
  void Stop();
  // The orderly stop before Stop (Server): the listening socket closed,
  // then idle connections closed and answers closing theirs, then the wait
  // for the requests in flight (false when some are left at `deadline`).
  void StopAccepting();
  void CloseIdle();
  bool WaitForConnections(std::chrono::steady_clock::time_point deadline);
  // After a wait that ran out: the requests still unanswered get a 503 (Server::CutShort).
  void CutShort() override;
  // The drain: StopAccepting and CloseIdle; the wait for connections; the
  // cut ahead of the deadline, so that every client hears from the service.
  void StartDrain() override;
  bool Draining() const override { return draining_.load(); }
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) override { return WaitForConnections(deadline); }
  bool CutsAhead() const override { return true; }
  // Listen and Serve; a listen failure is written on standard error and returned.
  comm::Error Run(const std::string& address);

  // Runs one request through the router and its chain.
  void Handle(RequestContext& c) const;
  // Handle in two steps: Prepare routes the request (answering it at once
  // when its target is malformed or a redirect), Run then runs its chain,
  // on the network thread or on the pool as Prepare says.
  Runs Prepare(RequestContext& c) const;
  static void Run(RequestContext& c) { c.Next(); }

  const ServerOptions& Options() const { return options_; }
  // True while as many chains wait for a handler thread as may, or a new
  // client's chain would wait long for one (Server::Saturated).
  bool Saturated() const;
  // Every registered route as (method, full pattern).
  std::vector<std::pair<std::string, std::string>> Routes() const { return router_.Routes(); }

 private:
  friend class RouterGroup;
  void AddRoute(std::string_view method, const std::string& path, HandlersChain chain, Runs runs);

  ServerOptions options_;
  Router router_;
  RouterGroup root_;
  HandlersChain no_route_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> draining_{false};
};

// "/a" + "b/" -> "/a/b/": one slash between, the trailing slash of path kept.
std::string JoinPaths(std::string_view base, std::string_view path);

}  // namespace api::engine
