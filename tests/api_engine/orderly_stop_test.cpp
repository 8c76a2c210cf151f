// The HTTP server's orderly stop: the listening socket is closed first,
// connections waiting for a request are closed, and the requests in flight
// are answered with "Connection: close" before the connections go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/engine/engine.h"
#include "tests/api_engine/http_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using api::engine::Context;
using Clock = std::chrono::steady_clock;

TEST(ServerStop, NewRefusedIdleClosedInFlightAnsweredThenTheWaitEnds) {
  auto engine = std::make_shared<api::engine::Engine>();
  std::atomic<bool> started{false}, release{false};
  engine->Root().GET("/slow", {[&](Context& c) {
                       started.store(true);
                       while (!release.load()) std::this_thread::sleep_for(5ms);
                       c.Data(200, "text/plain", "slow done");
                     }});
  engine->Root().GET("/fast", {[](Context& c) { c.Data(200, "text/plain", "fast"); }}, api::engine::Runs::kInline);
  TestServer server(engine);
  const int port = server.Port();

  RawClient idle(port);  // kept alive after one answer
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle.WaitReceived("\r\n\r\nfast", 10s)) << idle.Received();
  EXPECT_FALSE(idle.WaitClosed(300ms));
  ASSERT_EQ(idle.ReceivedStatus(), 200);
  RawClient silent(port);  // never sends a request
  RawClient late(port);    // sends its first request just after the stop began
  RawClient busy(port);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (auto until = Clock::now() + 5s; !started.load() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started.load());

  engine->StopAccepting();
  EXPECT_FALSE(TcpReachable("127.0.0.1", port, 300)) << "a connection was taken after the listener closed";
  engine->CloseIdle();
  EXPECT_TRUE(idle.WaitClosed(1s)) << "the idle keep-alive connection stayed open";
  EXPECT_EQ(idle.Received().find("HTTP/1.1", 1), std::string::npos) << "an answer came without a request";

  ASSERT_TRUE(late.Send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(late.WaitClosed(2s));
  EXPECT_EQ(late.ReceivedStatus(), 200) << late.Received();
  EXPECT_NE(late.Received().find("Connection: close\r\n"), std::string::npos) << late.Received();

  EXPECT_FALSE(engine->WaitForConnections(Clock::now() + 100ms)) << "the request in flight was not waited for";
  release.store(true);
  EXPECT_TRUE(busy.WaitClosed(2s));
  EXPECT_EQ(busy.ReceivedStatus(), 200) << busy.Received();
  auto [head, body] = SplitHead(busy.Received());
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "slow done");

  // Given a short time for its first request, then closed without an answer.
  EXPECT_TRUE(silent.WaitClosed(2s));
  EXPECT_EQ(silent.Received(), "");
  EXPECT_TRUE(engine->WaitForConnections(Clock::now() + 2s));
}

}  // namespace
