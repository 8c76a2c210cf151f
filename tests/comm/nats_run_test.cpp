/*
 * Follows a running bus through disconnect, reconnect, close, Quit and SIGTERM. The first two
 * tests stop and restart a PrivateNats on unchanged ports, the third uses the shared server, and
 * the last signals a separate process because the bus ends it. Evidence comes from captured lines,
 * the server's own subscription list and the connection context, which is done once its connection
 * is lost. State changes on other threads after lines are printed, so the tests poll with a bound
 * instead of checking once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "comm/nats.h"
#include "comm/nats_watcher.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Counts writes that match as a whole, adding 1 for each true result.
size_t CountMatches(const OutputCapture& out, const std::string& pattern) {
  std::regex re(pattern);
  size_t n = 0;
  for (const auto& w : out.Writes()) n += std::regex_match(w, re);
  return n;
}

// The counter is shared with the handler, so it stays valid on a bus that keeps running after the
// test has returned.
struct Counter {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<comm::NatsMsgReplyer> Replyer(const std::string& subject) const {
    auto c = calls;
    return comm::MakeReplyer<std::string>(subject, [c](natsMsg*, std::string& s) -> comm::AnyValue {
      ++*c;
      return "re:" + s;
    });
  }
};

TEST(NatsRun, DisconnectAndReconnectRestartEverything) {
  PrivateNats server;
  std::string subject = UniqueName("rec");
  auto watcher = std::make_shared<comm::NatsStreamWather>();
  watcher->Stream = subject + "_s";
  watcher->Topic = subject + ".t";
  watcher->Queue = subject + "_q";
  watcher->Cb2 = [](natsMsg*) {};
  auto [bus, connectErr] = comm::NewNatsBus(server.Url(), -1, 1, {watcher});
  ASSERT_FALSE(connectErr) << connectErr.Message();
  Counter counter;
  bus->AddReplyers({counter.Replyer(subject)});
  OutputCapture out;
  StartRun(bus);
  const std::string started = "Watching Stream succ=> " + watcher->Stream + " " + watcher->Topic + " " + watcher->Queue;
  // The watcher line marks the end of start-up; the same text is expected a second time after the
  // reconnect.
  ASSERT_TRUE(out.WaitFor(started)) << out.All();

  auto subs = server.Subscriptions(subject);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].at("qgroup").as_string(), subject + ".queue");

  // Added while running: served only from the next reconnect on.
  std::string late = UniqueName("late");
  Counter lateCounter;
  bus->AddReplyers({lateCounter.Replyer(late)});
  std::string got;
  EXPECT_TRUE(bus->Request(late, std::string("x"), 500ms, &got));
  EXPECT_EQ(lateCounter.calls->load(), 0);

  // Kept to show later that this context ends and that a different one replaces it.
  comm::ContextPtr before = bus->ConnContext();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->Done());

  server.Stop();
  ASSERT_TRUE(out.WaitFor("Got disconnected! Reason: "));
  // The reason is either the nil form or a quoted text, so both are accepted, but just one such
  // line may appear.
  EXPECT_EQ(CountMatches(out, kStamp + " Got disconnected! Reason: (%!q\\(<nil>\\)|\".*\")\n"), 1u);
  for (int i = 0; i < 100 && !before->Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(before->Done());
  EXPECT_TRUE(out.WaitFor("Watching Stream Conn closed " + watcher->Stream + " " + watcher->Topic + "\n"));

  server.Start();
  ASSERT_TRUE(out.WaitFor("Got reconnected to "));
  EXPECT_EQ(CountMatches(out, kStamp + " Got reconnected to nats://127\\.0\\.0\\.1:" + std::to_string(server.Port()) +
                                  "!\n"),
            1u);

  // The client restores the first subscription and Run subscribes once more.
  std::vector<boost::json::object> after;
  // The list is fetched again on each pass until it holds two entries, for about two seconds at
  // least.
  for (int i = 0; i < 200 && (after = server.Subscriptions(subject)).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& s : after) EXPECT_EQ(s.at("qgroup").as_string(), subject + ".queue");

  EXPECT_TRUE(out.WaitFor(started, 2));
  comm::ContextPtr now = bus->ConnContext();
  EXPECT_NE(now, before);
  EXPECT_FALSE(now->Done());

  // Two subscriptions now exist for the subject. As they share a queue group, one request must be
  // handled once; the pause would reveal a second delivery.
  counter.calls->store(0);
  ASSERT_FALSE(bus->Request(subject, std::string("once"), 2s, &got));
  EXPECT_EQ(got, "re:once");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counter.calls->load(), 1);

  // The replyer added while running may be subscribed slightly later than the others, so its
  // appearance on the server is awaited.
  for (int i = 0; i < 100 && server.Subscriptions(late).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(bus->Request(late, std::string("y"), 2s, &got));
  EXPECT_EQ(got, "re:y");
  bus->Quit();
}

TEST(NatsRun, NoReconnectAttemptClosesAndRunKeepsWaiting) {
  PrivateNats server;
  // With a limit of 0 reconnects, losing the server closes the connection for good.
  auto bus = Connect(server.Url(), 0, 1);
  StartRun(bus);
  OutputCapture out;
  comm::ContextPtr ctx = bus->ConnContext();

  server.Stop();
  ASSERT_TRUE(out.WaitFor("Connection closed. Reason: "));
  auto writes = out.Writes();
  // Nothing but the disconnect and close lines may be printed, in that order.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(std::regex_match(writes[0], std::regex(kStamp + " Got disconnected! Reason: .*\n")));
  EXPECT_TRUE(std::regex_match(writes[1], std::regex(kStamp + " Connection closed\\. Reason: .*\n\n")));
  // The bus loop ends the context once it takes the disconnection from the
  // hand-off, which may come after both lines are printed.
  for (int i = 0; i < 200 && !ctx->Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ctx->Done());

  server.Start();
  // Well over the reconnect delay of 1 s, so an attempt would have shown up by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(out.Count("Got reconnected"), 0u);
  // The same finished context shows that Run did not begin another round.
  EXPECT_EQ(bus->ConnContext(), ctx);
  EXPECT_TRUE(ctx->Done());
}

TEST(NatsRun, QuitPrintsBothLinesWithoutReason) {
  auto bus = Connect(StackNatsUrl(), -1, 1);
  StartRun(bus, false);
  // Without the probe StartRun returns at once, so the context may still be null until Run has set
  // it.
  for (int i = 0; i < 100 && !bus->ConnContext(); ++i) std::this_thread::sleep_for(10ms);
  comm::ContextPtr ctx = bus->ConnContext();
  ASSERT_TRUE(ctx);
  OutputCapture out;
  bus->Quit();
  ASSERT_TRUE(out.WaitFor("Connection closed."));
  auto writes = out.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(std::regex_match(writes[0], std::regex(kStamp + " Got disconnected! Reason: %!q\\(<nil>\\)\n")));
  EXPECT_TRUE(std::regex_match(writes[1], std::regex(kStamp + " Connection closed\\. Reason: %!q\\(<nil>\\)\n\n")));
  for (int i = 0; i < 100 && !ctx->Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ctx->Done());
  bus->Quit();  // harmless a second time
  // True means an error: a closed bus refuses to publish.
  EXPECT_TRUE(bus->Publish(UniqueName("closed"), "x"));
}

TEST(NatsRun, SigtermEndsTheProcessWithStatusOneAfterOneSecond) {
  std::string subject = UniqueName("sig");
  ChildProcess child({COMM_NATS_SIGNAL_CHILD, StackNatsUrl(), subject});
  ASSERT_TRUE(child.WaitForOutput("nats bus Connected"));
  auto bus = Connect(StackNatsUrl());
  std::string got;
  bool up = false;
  // The child prints its connected line before its replyer is known to be subscribed, so requests
  // are repeated until one is answered.
  for (int i = 0; i < 100 && !up; ++i) {
    up = !bus->Request(subject, std::string("ping"), 200ms, &got);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << child.Output();
  // Taken before the signal is sent, so the measured wait cannot come out too short.
  auto sent = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  int status = child.Wait(10s);
  auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_NE(status, -1);
  // A normal exit shows that the process handled SIGTERM; the default action would have killed it
  // and left no exit status.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The exit waits one second after the signal.
  EXPECT_GE(waited, 900ms);
}

}  // namespace
