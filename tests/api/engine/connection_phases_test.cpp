// A connection cut short by the orderly stop in each of its phases, over a
// loopback pair with a fake host: what the client hears, and whether a
// chain on the handler threads is told to give up.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/connection.h"
#include "api/engine/deadline_sweeper.h"
#include "tests/fakes/fake_connection_host.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using api::engine::Connection;
using api::engine::RequestContext;
using Phase = Connection::Phase;
namespace net = boost::asio;

// What the chains on the handler threads saw.
struct Chains {
  std::promise<void> started;
  std::promise<bool> cancelled;  // told to give up within 5 s
};

std::shared_ptr<api::engine::Engine> Routes(Chains& chains) {
  auto engine = std::make_shared<api::engine::Engine>();
  auto wait = [&chains](RequestContext& c) {
    chains.started.set_value();
    chains.cancelled.set_value(c.Cancellation() && c.Cancellation()->WaitFor(5s));
    c.Data(200, "text/plain", "late");
  };
  engine->Root().GET("/wait", {wait});
  engine->Root().POST("/wait", {wait});
  engine->Root().GET("/quick", {[](RequestContext& c) { c.Data(200, "text/plain", "here"); }}, api::engine::Runs::kInline);
  engine->Root().GET("/big", {[](RequestContext& c) { c.Data(200, "text/plain", std::string(8 << 20, 'x')); }},
                     api::engine::Runs::kInline);
  return engine;
}

// One event loop, one connection on it, and its client.
class Loop {
 public:
  explicit Loop(fakes::FakeConnectionHost& host)
      : host_(host),
        acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}),
        client_(acceptor_.local_endpoint().port()),
        sweeper_(ioc_) {
    auto socket = acceptor_.accept(ioc_);
    connection_ = std::make_shared<Connection>(std::move(socket), host, "127.0.0.1", host.Admit("127.0.0.1"));
    connection_->Start(sweeper_);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The chains post into the loop: they end before it.
  ~Loop() {
    host_.Queue().JoinHandlers();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  RawClient& Client() { return client_; }
  // Waits up to 5 s for the connection to be in `phase`.
  bool WaitPhase(Phase phase) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      std::promise<Phase> now;
      net::post(ioc_, [&] { now.set_value(connection_->CurrentPhase()); });
      if (now.get_future().get() == phase) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // As the server's CutShort does: every connection of the loop.
  void CutShort() {
    net::post(ioc_, [this] { sweeper_.CutShort(); });
  }

 private:
  fakes::FakeConnectionHost& host_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  net::ip::tcp::acceptor acceptor_;
  RawClient client_;
  api::engine::DeadlineSweeper sweeper_;
  std::shared_ptr<Connection> connection_;
  std::thread thread_;
};

// The request's chain: none (an inline route or no request), queued for a
// handler thread, or running on one.
enum class Chain { kNone, kQueued, kRunning };
struct Case {
  const char* name;
  std::string sent;
  Phase cut_in;
  Chain chain;
  int status;  // of the answer the client gets
  bool retry_after;
  size_t at_least;  // bytes the client gets
};

// Sends the case's bytes, cuts the connection short once it is in its
// phase, and checks what the client got.
void CutIn(const Case& c) {
  Chains chains;
  auto engine = Routes(chains);
  fakes::FakeConnectionHost host(*engine, {});
  Loop loop(host);
  RawClient& client = loop.Client();
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(c.sent));
  if (c.cut_in == Phase::kWaiting) {
    ASSERT_TRUE(client.WaitReceived("here", 5s));
  }
  if (c.chain != Chain::kNone) {
    ASSERT_TRUE(host.Queue().WaitQueued(1, 5s));
  }
  if (c.chain == Chain::kRunning) {
    ASSERT_TRUE(host.Queue().RunNext(0ms));
    ASSERT_EQ(chains.started.get_future().wait_for(5s), std::future_status::ready);
  }
  ASSERT_TRUE(loop.WaitPhase(c.cut_in));
  host.BeginClosing();
  loop.CutShort();
  if (c.chain == Chain::kQueued) {
    ASSERT_TRUE(host.Queue().RunNext(0ms));
  }
  ASSERT_TRUE(client.WaitClosed(10s)) << "left open";
  const std::string& got = client.Received();
  EXPECT_EQ(client.ReceivedStatus(), c.status) << got.substr(0, 200);
  EXPECT_EQ(got.find("Retry-After: 1\r\n") != std::string::npos, c.retry_after) << got.substr(0, 200);
  EXPECT_GE(got.size(), c.at_least);
  EXPECT_EQ(got.find("late"), std::string::npos) << "the chain's answer went out after the cut";
  if (c.chain != Chain::kNone) {
    auto cancelled = chains.cancelled.get_future();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get()) << "the chain was not told to give up";
  }
}

TEST(ConnectionPhases, ACutInEachPhaseAnswersWhatIsUnansweredAndStopsItsChain) {
  const std::string header = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"waiting for a next request", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", Phase::kWaiting, Chain::kNone, 200,
       false, 0},
      {"reading the header", header, Phase::kReading, Chain::kNone, 503, true, 0},
      {"reading the body", header + "\r\n12345", Phase::kReading, Chain::kNone, 503, true, 0},
      {"waiting for a handler", wait, Phase::kRunning, Chain::kQueued, 503, true, 0},
      {"running", wait, Phase::kRunning, Chain::kRunning, 503, true, 0},
      // Its answer goes on, whole.
      {"writing", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", Phase::kWriting, Chain::kNone, 200, false, 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutIn(c);
  }
}

}  // namespace
