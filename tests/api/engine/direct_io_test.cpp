// Answers written at once and requests read without a read that finds
// nothing (ServerOptions::direct_io) give what the event loop's writes and
// reads give, for the ways a client sends and takes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/engine.h"
#include "tests/api/engine/http_fixture.h"

using api::engine::RequestContext;
using api::engine::Runs;

namespace {

constexpr size_t kBigAnswer = 32u << 20;  // past what a loopback socket takes at once

std::shared_ptr<api::engine::Engine> NewEngine(bool direct_io) {
  api::engine::ServerOptions options;
  options.direct_io = direct_io;
  auto engine = std::make_shared<api::engine::Engine>(options);
  auto t = engine->Group("/t");
  t.GET("/a", {[](RequestContext& c) { c.Data(200, "text/plain", "a"); }}, Runs::kInline);
  t.GET("/b", {[](RequestContext& c) { c.Data(200, "text/plain", "bb"); }}, Runs::kInline);
  t.GET("/pool", {[](RequestContext& c) { c.Data(200, "text/plain", "pool"); }});
  t.GET("/big", {[](RequestContext& c) {
          std::string body(kBigAnswer, 'x');
          for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
          c.Data(200, "text/plain", std::move(body));
        }},
        Runs::kInline);
  return engine;
}

std::string Get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + more + "\r\n";
}

// The bodies of the answers in `raw`, in order, each with its status.
std::vector<std::string> Answers(std::string raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    auto [head, rest] = SplitHead(raw);
    if (head.empty()) break;
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) break;
    const size_t length = std::stoul(head.substr(at + 16));
    if (rest.size() < length) break;
    out.push_back(head.substr(9, 3) + " " + rest.substr(0, length));
    raw = rest.substr(length);
  }
  return out;
}

// The answers the client saw once the server closed, "status body;" each.
std::string Seen(RawClient& c) {
  if (!c.WaitClosed(std::chrono::seconds(10))) return "not closed";
  std::string seen;
  for (const std::string& a : Answers(c.Received())) seen += a + ";";
  return seen;
}

struct Case {
  const char* name;
  // What the client does on one connection; returns what it saw.
  std::string (*run)(uint16_t port);
  std::string want;
};

std::string Pipelined(uint16_t port) {
  RawClient c(port);
  c.Send(Get("/t/a") + Get("/t/pool") + Get("/t/b") + Get("/t/a", "Connection: close\r\n"));
  return Seen(c);
}

// The header in two pieces, then a next request after a pause: both come
// after a read that took all there was.
std::string InPieces(uint16_t port) {
  RawClient c(port);
  const std::string first = Get("/t/a");
  c.Send(first.substr(0, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  c.Send(first.substr(20));
  if (!c.WaitReceived("\r\n\r\na", std::chrono::seconds(10))) return "no first answer";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  c.Send(Get("/t/b", "Connection: close\r\n"));
  return Seen(c);
}

// On a kept-alive connection, a header longer than the first read, which
// then fills its buffer; the client sends nothing more (no end of stream)
// until it is answered.
std::string LongHeader(uint16_t port) {
  RawClient c(port);
  c.Send(Get("/t/b"));
  if (!c.WaitReceived("\r\n\r\nbb", std::chrono::seconds(10))) return "no first answer";
  c.Send(Get("/t/a", "X-Long: " + std::string(6000, 'l') + "\r\nConnection: close\r\n"));
  return Seen(c);
}

// An answer the socket cannot take at once: the rest goes out as room comes.
std::string Big(uint16_t port) {
  RawClient c(port);
  c.Send(Get("/t/big") + Get("/t/a", "Connection: close\r\n"));
  if (!c.WaitClosed(std::chrono::seconds(20))) return "not closed";
  std::vector<std::string> answers = Answers(c.Received());
  if (answers.size() != 2) return std::to_string(answers.size()) + " answers";
  std::string body = answers[0].substr(4);
  bool intact = body.size() == kBigAnswer;
  for (size_t i = 0; intact && i < body.size(); ++i)
    intact = body[i] == (i % 4096 == 0 ? static_cast<char>('a' + i / 4096 % 26) : 'x');
  return answers[0].substr(0, 4) + (intact ? "intact" : "broken") + ";" + answers[1] + ";";
}

// Requests one after another on a kept-alive connection, inline and on the pool.
std::string KeptAlive(uint16_t port) {
  Client client(port);
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    Reply r = client.Do("GET", i % 3 == 2 ? "/t/pool" : "/t/a");
    const std::string want = i % 3 == 2 ? "pool" : "a";
    if (r.status != 200 || r.body != want) return "request " + std::to_string(i) + ": " + std::to_string(r.status) + " " + r.body;
  }
  return "200 answered";
}

TEST(EngineDirectIo, AnswersAsThroughTheEventLoop) {
  const Case cases[] = {
      {"pipelined, one on the pool", Pipelined, "200 a;200 pool;200 bb;200 a;"},
      {"header in pieces, then a next request", InPieces, "200 a;200 bb;"},
      {"header longer than the first read", LongHeader, "200 bb;200 a;"},
      {"answer larger than the socket takes", Big, "200 intact;200 a;"},
      {"kept alive", KeptAlive, "200 answered"},
  };
  for (bool direct : {true, false}) {
    TestServer server(NewEngine(direct));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", through the event loop"));
      EXPECT_EQ(c.run(server.Port()), c.want);
    }
  }
}

// A client's end that came with its last request's bytes while the network
// thread was busy, on a kept-alive connection: one edge of the socket's
// event told of both, so the server must not take a read that took less
// than it asked for as having taken all there is; it answers and closes.
TEST(EngineDirectIo, AnEndThatCameWithTheLastBytesEndsTheConnection) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "through the event loop");
    api::engine::ServerOptions options;
    options.direct_io = direct;
    options.network_threads = 1;
    auto engine = std::make_shared<api::engine::Engine>(options);
    auto t = engine->Group("/t");
    t.GET("/a", {[](RequestContext& c) { c.Data(200, "text/plain", "a"); }}, Runs::kInline);
    t.GET("/hold", {[](RequestContext& c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            c.Data(200, "text/plain", "held");
          }},
          Runs::kInline);
    TestServer server(engine);
    RawClient kept(server.Port());
    kept.Send(Get("/t/a"));
    ASSERT_TRUE(kept.WaitReceived("\r\n\r\na", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RawClient busy(server.Port());
    busy.Send(Get("/t/hold"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the one network thread is in /t/hold
    kept.Send(Get("/t/a"));
    kept.ShutdownWrite();
    ASSERT_TRUE(kept.WaitClosed(std::chrono::seconds(5))) << "still open 5 s after the client's end";
    EXPECT_EQ(Answers(kept.Received()).size(), 2u) << kept.Received();
  }
}

}  // namespace
