// The clients' shares through a real engine: the forwarded client's shares
// behind a trusted proxy, refusals told with their client, and an operator
// address past its shares that still reaches its probes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/engine.h"
#include "tests/api/engine/http_fixture.h"

namespace {

using namespace std::chrono_literals;
using api::engine::RequestContext;
using api::engine::Runs;
using Clock = std::chrono::steady_clock;

// The refusals the server told of, as "client path status".
class Refusals {
 public:
  std::function<void(RequestContext&)> Hook() {
    return [this](RequestContext& c) {
      std::lock_guard lock(mu_);
      seen_.push_back(c.ClientIP() + " " + c.RawPath() + " " + std::to_string(c.StatusCode()));
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

TEST(ClientShares, BehindATrustedProxyTheForwardedClientHasTheShares) {
  api::engine::ServerOptions options;
  options.handler_threads = 1;
  options.max_queued = 8;
  options.max_queued_per_client = 2;
  options.trusted_proxies = api::engine::TrustedProxies::Parse("127.0.0.1").value;
  Refusals refusals;
  options.on_refused = refusals.Hook();
  auto engine = std::make_shared<api::engine::Engine>(options);
  std::atomic<bool> started{false}, release{false};
  engine->Root().GET("/slow", {[&](RequestContext& c) {
                       started.store(true);
                       while (!release.load() && !c.ClientGone()) std::this_thread::sleep_for(5ms);
                       c.Data(200, "text/plain", "done");
                     }});
  TestServer server(engine);
  struct Case {
    std::string peer, forwarded, target;
    int status;  // what the client gets once the slow ones are let go
  };
  // The only thread is held by the first; each client may keep two waiting.
  const std::vector<Case> cases = {
      {"127.0.0.1", "10.0.0.1", "/slow?a1", 200},
      {"127.0.0.1", "10.0.0.1", "/slow?a2", 200},
      {"127.0.0.1", "10.0.0.1", "/slow?a3", 200},
      {"127.0.0.1", "10.0.0.1", "/slow?a4", 503},
      // Another client through the same proxy has a share of its own.
      {"127.0.0.1", "10.0.0.2", "/slow?b1", 200},
      {"127.0.0.1", "10.0.0.2", "/slow?b2", 200},
      // A peer that is no trusted proxy cannot claim shares by its headers.
      {"127.0.0.2", "10.0.1.1", "/slow?c1", 200},
      {"127.0.0.2", "10.0.1.2", "/slow?c2", 200},
      {"127.0.0.2", "10.0.1.3", "/slow?c3", 503},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(server.Port(), 5s, c.peer));
    ASSERT_TRUE(clients.back()->Send(Get(c.target, "X-Forwarded-For: " + c.forwarded + "\r\n")));
    if (clients.size() == 1) {
      for (auto until = Clock::now() + 5s; !started.load() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(started.load());
    }
    if (c.status == 503) {
      ASSERT_TRUE(clients.back()->WaitClosed(5s)) << c.target;
    } else {
      // Queued before the next one comes.
      std::this_thread::sleep_for(50ms);
    }
  }
  release.store(true);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    RawClient& c = *clients[i];
    ASSERT_TRUE(c.WaitReceived("\r\n\r\n", 10s)) << c.Received();
    EXPECT_EQ(c.ReceivedStatus(), cases[i].status) << c.Received();
  }
  // Each refusal is told with the client it was for.
  EXPECT_EQ(refusals.Seen(), (std::vector<std::string>{"10.0.0.1 /slow 503", "127.0.0.2 /slow 503"}));
}

// Bodies held while they come count against the forwarded client's budget.
TEST(ClientShares, BehindATrustedProxyBodiesCountAgainstTheForwardedClient) {
  api::engine::ServerOptions options;
  options.body_budget_per_client = 100;
  options.trusted_proxies = api::engine::TrustedProxies::Parse("127.0.0.1").value;
  auto engine = std::make_shared<api::engine::Engine>(options);
  engine->Root().POST("/echo", {[](RequestContext& c) { c.Data(200, "text/plain", c.Body()); }});
  TestServer server(engine);
  struct Case {
    std::string peer, forwarded;
    size_t length;
    bool taken;  // told to send its body; else refused 503
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "10.0.0.1", 100, true},
      {"127.0.0.1", "10.0.0.1", 1, false},
      {"127.0.0.1", "10.0.0.2", 100, true},
      {"127.0.0.2", "10.0.1.1", 100, true},
      {"127.0.0.2", "10.0.1.2", 1, false},
  };
  std::vector<std::unique_ptr<RawClient>> clients;  // holding their budgets until the end
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " for " + c.forwarded);
    clients.push_back(std::make_unique<RawClient>(server.Port(), 5s, c.peer));
    RawClient& client = *clients.back();
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: " + c.forwarded +
                            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n"));
    ASSERT_TRUE(client.WaitReceived("\r\n\r\n", 5s)) << client.Received();
    EXPECT_EQ(client.ReceivedStatus(), c.taken ? 100 : 503) << client.Received();
  }
}

TEST(ClientShares, AnOperatorPastItsSharesStillReachesItsProbes) {
  api::engine::ServerOptions options;
  options.max_connections_per_client = 2;
  options.operators = api::engine::TrustedProxies::Parse("127.0.0.1").value;
  options.operator_routes = {"/healthz", "/readyz"};
  Refusals refusals;
  options.on_refused = refusals.Hook();
  auto engine = std::make_shared<api::engine::Engine>(options);
  auto ok = [](RequestContext& c) { c.Data(200, "text/plain", "ok"); };
  engine->Root().GET("/healthz", {ok}, Runs::kInline);
  engine->Root().GET("/readyz", {ok}, Runs::kInline);
  engine->Root().GET("/print", {ok}, Runs::kInline);
  engine->Root().GET("/pool", {ok});
  TestServer server(engine);
  // Both addresses hold their whole share with connections that send nothing.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
    idle.push_back(std::make_unique<RawClient>(server.Port(), 5s, source));
    ASSERT_TRUE(idle.back()->Connected());
  }
  std::this_thread::sleep_for(100ms);
  struct Case {
    std::string source, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", Get("/healthz"), 200},
      {"127.0.0.1", "HEAD /readyz HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"127.0.0.1", Get("/print"), 503},
      {"127.0.0.1", Get("/pool"), 503},
      {"127.0.0.1", Get("/nowhere"), 503},
      {"127.0.0.1", Get("/heal"), 503},
      // A request that does not come in time is refused all the same.
      {"127.0.0.1", "", 503},
      {"127.0.0.1", "GET /healthz HTTP/1.1\r\n", 503},
      // An ordinary address past its share is refused before any request.
      {"127.0.0.2", Get("/healthz"), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.request.substr(0, c.request.find('\r')));
    RawClient client(server.Port(), 5s, c.source);
    if (!c.request.empty()) {
      ASSERT_TRUE(client.Send(c.request));
    }
    ASSERT_TRUE(client.WaitClosed(5s)) << client.Received();
    EXPECT_FALSE(client.WasReset());
    EXPECT_EQ(client.ReceivedStatus(), c.status) << client.Received();
    EXPECT_NE(client.Received().find("Connection: close\r\n"), std::string::npos) << client.Received();
  }
  EXPECT_EQ(refusals.Seen(),
            (std::vector<std::string>{"127.0.0.1 /print 503", "127.0.0.1 /pool 503", "127.0.0.1 /nowhere 503",
                                      "127.0.0.1 /heal 503"}));
}

}  // namespace
