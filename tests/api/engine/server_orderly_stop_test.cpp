// The HTTP server's orderly stop: the listening socket is closed first,
// connections waiting for a request are closed, and the requests in flight
// are answered with "Connection: close" before the connections go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/engine/engine.h"
#include "api/engine/request_log.h"
#include "tests/api/engine/http_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using api::engine::RequestContext;
using Clock = std::chrono::steady_clock;

TEST(ServerStop, NewRefusedIdleClosedInFlightAnsweredThenTheWaitEnds) {
  auto engine = std::make_shared<api::engine::Engine>();
  std::atomic<bool> started{false}, release{false};
  engine->Root().GET("/slow", {[&](RequestContext& c) {
                       started.store(true);
                       while (!release.load()) std::this_thread::sleep_for(5ms);
                       c.Data(200, "text/plain", "slow done");
                     }});
  engine->Root().GET("/fast", {[](RequestContext& c) { c.Data(200, "text/plain", "fast"); }}, api::engine::Runs::kInline);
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

TEST(ServerStop, WhatCannotFinishIsAnswered503AndLoggedSo) {
  api::engine::ServerOptions options;
  options.handler_threads = 2;
  auto engine = std::make_shared<api::engine::Engine>(options);
  engine->Use(api::engine::RequestLog());
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  auto wait = [&](RequestContext& c) {
    while (!release.load() && !c.ClientGone()) std::this_thread::sleep_for(5ms);
  };
  engine->Root().GET("/slow", {[&](RequestContext& c) {
                       started.fetch_add(1);
                       wait(c);
                       c.Data(200, "text/plain", "slow done");
                     }});
  engine->Root().GET("/parts", {[&](RequestContext& c) {
                       std::string piece(1000, 'p');
                       c.SendPart(piece);
                       started.fetch_add(1);
                       wait(c);
                       c.Data(200, "text/plain", "the end");
                     }});
  OutputCapture out;
  TestServer server(engine);
  const int port = server.Port();
  struct Case {
    std::string path;
    bool parts;  // its answer had begun: ended without its last chunk
  };
  // Two running, one waiting for a handler thread.
  const std::vector<Case> cases = {{"/slow", false}, {"/parts", true}, {"/slow?queued", false}};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    if (clients.size() == 2) {
      for (auto until = Clock::now() + 5s; started.load() < 2 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(started.load(), 2);
    }
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->Send("GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  ASSERT_TRUE(clients[1]->WaitReceived(std::string(1000, 'p'), 5s)) << clients[1]->Received();

  engine->StopAccepting();
  engine->CloseIdle();
  EXPECT_FALSE(engine->WaitForConnections(Clock::now() + 100ms));
  engine->CutShort();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    RawClient& c = *clients[i];
    EXPECT_TRUE(c.WaitClosed(2s));
    EXPECT_FALSE(c.WasReset());
    if (cases[i].parts) {
      EXPECT_EQ(c.ReceivedStatus(), 200);
      EXPECT_EQ(c.Received().find("the end"), std::string::npos) << c.Received();
      EXPECT_FALSE(c.Received().ends_with("0\r\n\r\n")) << "the answer was ended as if whole";
    } else {
      EXPECT_EQ(c.ReceivedStatus(), 503) << c.Received();
      EXPECT_NE(c.Received().find("Retry-After: 1\r\n"), std::string::npos) << c.Received();
      EXPECT_NE(c.Received().find("Connection: close\r\n"), std::string::npos) << c.Received();
    }
  }
  EXPECT_TRUE(engine->WaitForConnections(Clock::now() + 2s));
  release.store(true);
  // Every chain, the waiting one too, ends and is logged with what its
  // client got instead of its own answer.
  std::string text;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    text = out.Text();
    size_t lines = 0;
    for (size_t at = text.find(" | 503 | "); at != std::string::npos; at = text.find(" | 503 | ", at + 1)) ++lines;
    if (lines == cases.size()) break;
  }
  for (const Case& c : cases) {
    const std::string logged = "GET     " + c.path.substr(0, c.path.find('?')) + "\n";
    EXPECT_NE(text.find(logged), std::string::npos) << c.path << "\n" << text;
  }
  EXPECT_EQ(text.find(" | 200 | "), std::string::npos) << text;
  size_t lines = 0;
  for (size_t at = text.find(" | 503 | "); at != std::string::npos; at = text.find(" | 503 | ", at + 1)) ++lines;
  EXPECT_EQ(lines, cases.size()) << text;
}

// A request the stop cuts while it is still being read is answered as one
// that waited: 503 with Retry-After, and its connection closed. One that
// never began gets no answer.
TEST(ServerStop, RequestsCutWhileBeingReadAreTold503WithRetryAfter) {
  auto engine = std::make_shared<api::engine::Engine>();
  std::atomic<int> ran{0};
  engine->Root().POST("/echo", {[&](RequestContext& c) {
                        ran.fetch_add(1);
                        c.Data(200, "text/plain", c.Body());
                      }});
  TestServer server(engine);
  struct Case {
    const char* name;
    std::string sent;
    std::string wait_for;  // what the client waits for before the stop, if anything
    bool answered;         // 503 with Retry-After; else closed without a word
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: a\r\n";
  const std::vector<Case> cases = {
      {"header begun", post, "", true},
      {"header line begun", post + "X-Long: abc", "", true},
      {"body with a length begun", post + "Content-Length: 10\r\n\r\nabc", "", true},
      {"chunked body begun", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "", true},
      {"body not sent after 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       "100 Continue\r\n\r\n", true},
      {"nothing sent", "", "", false},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    if (!c.sent.empty()) {
      ASSERT_TRUE(clients.back()->Send(c.sent)) << c.name;
    }
    if (!c.wait_for.empty()) {
      ASSERT_TRUE(clients.back()->WaitReceived(c.wait_for, 5s)) << c.name;
    }
  }
  std::this_thread::sleep_for(100ms);  // every header part read by the server
  engine->StopAccepting();
  engine->CloseIdle();
  EXPECT_FALSE(engine->WaitForConnections(Clock::now() + 50ms)) << "the requests being read were not waited for";
  engine->CutShort();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    RawClient& c = *clients[i];
    ASSERT_TRUE(c.WaitClosed(3s));
    EXPECT_FALSE(c.WasReset());
    std::string got = c.Received();
    if (!cases[i].wait_for.empty()) got = got.substr(got.find(cases[i].wait_for) + cases[i].wait_for.size());
    if (!cases[i].answered) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_EQ(ran.load(), 0) << "a cut request reached its chain";
  clients.clear();  // the refusals' drains end with their clients
  EXPECT_TRUE(engine->WaitForConnections(Clock::now() + 2s));
}

// An answer the client is slow to take is still being written when the
// stop cuts the rest short: it goes on, whole, and then the connection closes.
TEST(ServerStop, AnAnswerBeingWrittenGoesOnWhole) {
  auto engine = std::make_shared<api::engine::Engine>();
  const std::string big(32 * 1024 * 1024, 'w');
  engine->Root().GET("/big", {[&](RequestContext& c) { c.Data(200, "text/plain", big); }}, api::engine::Runs::kInline);
  TestServer server(engine);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the socket's buffers full, the rest unwritten
  engine->StopAccepting();
  engine->CloseIdle();
  EXPECT_FALSE(engine->WaitForConnections(Clock::now() + 50ms)) << "the answer being written was not waited for";
  engine->CutShort();
  ASSERT_TRUE(client.WaitClosed(10s));
  EXPECT_FALSE(client.WasReset());
  auto [head, body] = SplitHead(client.Received());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_EQ(body.size(), big.size());
  EXPECT_TRUE(engine->WaitForConnections(Clock::now() + 2s));
}

}  // namespace
