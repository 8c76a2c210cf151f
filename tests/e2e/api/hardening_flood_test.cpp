// The built service against floods: idle sockets from one address or a few,
// stalled bodies, an operator address's own flood, and diagnostic publishes.

#include "tests/e2e/api/hardening_support.h"

namespace {

using namespace hardening;
using namespace std::chrono_literals;

TEST(Hardening, IdleFloodFromOneAddressLeavesOthersServed) {
  // 10,050 sockets, more than the service's whole cap, when the descriptor
  // limit allows it; else as many as it does, with a smaller share.
  const rlim_t limit = RaiseDescriptorLimit();
  size_t sockets = 10050;
  size_t share = 1000;  // the default
  std::string yaml = "http:\n  headerTimeoutSecond: 600\n";
  if (limit < sockets + 1024) {
    sockets = limit > 1536 ? static_cast<size_t>(limit) - 1024 : 512;
    share = sockets / 4;
    yaml += "  MAXCONNSPERCLIENT: " + std::to_string(share) + "\n";
    std::cout << "descriptor limit " << limit << ": " << sockets << " idle sockets, a share of " << share << "\n";
  }
  VorlService svc(ServiceOptions{.extra_yaml = yaml});
  ASSERT_EQ(ServedFrom(svc.Port(), "127.0.0.2", 200), "");

  std::atomic<bool> flooding{true};
  std::atomic<int> served{0};
  std::string failure;
  std::thread other([&] {
    while (flooding.load()) {
      std::string r = ServedFrom(svc.Port(), "127.0.0.2", 200);
      if (!r.empty()) {
        failure = r;
        return;
      }
      served.fetch_add(1);
    }
  });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < sockets; ++i) {
    idle.push_back(std::make_unique<RawClient>(svc.Port(), 5s, "127.0.0.1"));
    if (!idle.back()->Connected()) {
      ADD_FAILURE() << "idle socket " << i << " did not connect";
      break;
    }
  }
  // The refused ones are closed by the server; the admitted ones stay.
  size_t open = idle.size();
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && open > share;) {
    open = 0;
    for (auto& c : idle) open += c->PeerClosed() ? 0 : 1;
    if (open > share) std::this_thread::sleep_for(200ms);
  }
  flooding.store(false);
  other.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(open, share) << "open idle sockets from one address";
  size_t answered = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    const RawClient& c = *idle[i];
    if (c.Received().empty()) continue;
    ++answered;
    EXPECT_EQ(c.ReceivedStatus(), 503) << i << ": " << c.Received();
    EXPECT_NE(c.Received().find("Connection: close"), std::string::npos) << c.Received();
  }
  for (size_t i = 0; i < idle.size(); ++i) ASSERT_FALSE(idle[i]->WasReset()) << "idle socket " << i;
  EXPECT_GT(answered, 0u) << "no refused socket got a 503";

  // With the flood still connected (and the refusals' short drains over):
  // the same address is refused with a 503, another one served.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.1", 503), "");
  EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.2", 200), "");
  // Once the flood goes, its address is served again.
  idle.clear();
  std::string again = "not tried";
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !again.empty();) {
    again = ServedFrom(svc.Port(), "127.0.0.1", 200);
    if (!again.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again, "");
}

TEST(Hardening, AFloodFromAFewAddressesLeavesRoomForOthersAndOperators) {
  // 1,000 idle connections from each of 10 addresses: the whole cap.
  ASSERT_GE(RaiseDescriptorLimit(), rlim_t{11000}) << "too few descriptors for the flood";
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  headerTimeoutSecond: 600\n"});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int a = 2; a <= 11; ++a) {
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(std::make_unique<RawClient>(svc.Port(), 5s, "127.0.0." + std::to_string(a)));
      ASSERT_TRUE(idle.back()->Connected()) << "idle socket " << idle.size();
    }
  }
  // The refused ones are answered and closed; wait for them.
  size_t open = idle.size();
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    size_t now_open = 0;
    for (auto& c : idle) now_open += c->PeerClosed() ? 0 : 1;
    if (now_open == open && open < idle.size()) break;
    open = now_open;
    std::this_thread::sleep_for(500ms);
  }
  std::cout << open << " of the flood's connections held\n";
  EXPECT_LT(open, idle.size()) << "the flood took the whole cap";
  // Another address is served, and so are the health checks from the
  // operator's address.
  EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.50", 200), "");
  for (const char* path : {"/healthz", "/readyz"}) {
    RawClient check(svc.Port(), 5s, "127.0.0.1");
    check.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(check.WaitClosed(10s)) << path;
    EXPECT_EQ(check.ReceivedStatus(), 200) << path << ": " << check.Received().substr(0, 200);
  }
}

TEST(Hardening, StalledBodiesAreHeldOnlyWithinTheirBudgets) {
  // 1 MiB from one address, 2 MiB in all; bodies of 500,000 bytes.
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  bodyBudgetMiB: 2\n  BodyBudgetPerClientMiB: 1\n"});
  const std::string body(500000, 'x');
  // Each asks for "100 Continue", which comes once its body is counted, so
  // that the server has counted one before the next is sent.
  auto announced = [](size_t n) {
    return "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(n) + "\r\n\r\n";
  };
  const std::string stalled = announced(body.size());
  const std::string chunked = "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string source;
    std::string request;
    std::string rest;  // sent after "100 Continue"
    bool held;  // else refused with 503 and closed
  };
  const std::vector<Case> cases = {
      {"first body of .1", "127.0.0.1", stalled, body.substr(1), true},
      {"second body of .1", "127.0.0.1", stalled, body.substr(1), true},
      {"third body of .1: past its share", "127.0.0.1", stalled, "", false},
      {"first body of .2", "127.0.0.2", stalled, body.substr(1), true},
      {"a small chunk of .2", "127.0.0.2", chunked, "10\r\n" + std::string(16, 'x'), true},
      {"a chunk of .2 past its share", "127.0.0.2", chunked, "927c0\r\n" + body, false},
      // 1,500,016 bytes held: 600,000 more pass the whole 2 MiB.
      {"first body of .3: past the whole budget", "127.0.0.3", announced(600000), "", false},
      {"a smaller one of .3 within it", "127.0.0.3", stalled, body.substr(1), true},
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open(svc.Port(), c.request, c.source);
    ASSERT_TRUE(client->Connected());
    if (!c.held && c.rest.empty()) {
      EXPECT_EQ(RefusedAndClosed(*client, 503), "");
      continue;
    }
    for (auto deadline = Clock::now() + 10s;
         Clock::now() < deadline && client->Received().find("\r\n\r\n") == std::string::npos && !client->PeerClosed();)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client->Received().starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << client->Received();
    client->Send(c.rest);
    if (c.held) {
      held.push_back(std::move(client));
      continue;
    }
    EXPECT_EQ(RefusedAndClosed(*client, 503), "");
  }
  // The held ones wait for the rest of their bodies, unanswered.
  for (auto& client : held) {
    EXPECT_FALSE(client->PeerClosed());
    EXPECT_EQ(client->Received(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Requests without a body are served from a full share.
  EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.1", 200), "");
  // One held body ends: its room is given back, to the same address.
  ASSERT_TRUE(held[0]->Send("}"));
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && held[0]->Received().find("errorNo") == std::string::npos;)
    held[0]->WaitClosed(100ms);
  EXPECT_NE(held[0]->Received().find("HTTP/1.1 200 OK"), std::string::npos) << held[0]->Received();
  held[0].reset();
  RawClient again(svc.Port(), 5s, "127.0.0.1");
  again.Send("GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(again.WaitClosed(10s));
  EXPECT_EQ(again.ReceivedStatus(), 200) << again.Received().substr(0, 300);
}

TEST(Hardening, AnOperatorAddressFloodStillLetsItsProbesThrough) {
  ASSERT_GE(RaiseDescriptorLimit(), rlim_t{5000}) << "too few descriptors for the flood";
  for (const std::string operators : {"", "  operatorAddresses: \"127.0.0.0/8\"\n"}) {
    SCOPED_TRACE(operators.empty() ? "default operators" : operators);
    VorlService svc(ServiceOptions{.extra_yaml = "http:\n  headerTimeoutSecond: 600\n" + operators});
    // 2,000 idle connections from the operator's address, twice its share.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(std::make_unique<RawClient>(svc.Port(), 5s, "127.0.0.1"));
      ASSERT_TRUE(idle.back()->Connected()) << "idle socket " << i;
    }
    size_t open = idle.size();
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && open > 1000;) {
      open = 0;
      for (auto& c : idle) open += c->PeerClosed() ? 0 : 1;
      if (open > 1000) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(open, 1000u) << "open idle sockets from the operator's address";
    for (auto& c : idle) {
      if (c->Received().empty()) continue;
      EXPECT_EQ(c->ReceivedStatus(), 503) << c->Received().substr(0, 200);
    }
    // While the flood holds its share, the probes from the same address are
    // answered and anything else from it is refused; others are served.
    for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
      RawClient check(svc.Port(), 5s, "127.0.0.1");
      check.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_TRUE(check.WaitClosed(10s)) << path;
      EXPECT_EQ(check.ReceivedStatus(), 200) << path << ": " << check.Received().substr(0, 200);
    }
    EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.1", 503), "");
    EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.30", 200), "");
  }
}

TEST(Hardening, OperatorAddressesThatAreNotAddressesStopTheStart) {
  VorlService svc(ServiceOptions{.wait_ready = false, .extra_yaml = "http:\n  operatorAddresses: \"::1, ops.lan\"\n"});
  auto status = svc.Proc().Wait(20s);
  ASSERT_TRUE(status.has_value()) << svc.Proc().Out();
  EXPECT_EQ(*status, 2);
  EXPECT_NE(svc.Proc().Err().find("Http.OperatorAddresses"), std::string::npos) << svc.Proc().Err();
  EXPECT_NE(svc.Proc().Err().find("ops.lan"), std::string::npos) << svc.Proc().Err();
}

// The routes that publish events take a bounded rate per process, past it
// 429 without a publish; a setting turns the diagnostic routes off.
TEST(Hardening, DiagnosticPublishesAreLimitedPerProcess) {
  struct Case {
    const char* name;
    std::string yaml;
    int requests;
    double per_second, burst;  // of the limit; 0: none reached
    bool routes = true;
  };
  const Case cases[] = {
      {"settings absent: under the default limit", "", 80, 0, 0},
      {"5 a second, 3 at once", "Debug:\n  TestPublishPerSecond: 5\n  TestPublishBurst: 3\n", 60, 5, 3},
      {"20 a second", "Debug:\n  TestPublishPerSecond: 20\n", 200, 20, 20},
      {"routes off", "Debug:\n  TestRoutes: false\n", 10, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorlService svc(ServiceOptions{.extra_yaml = c.yaml});
    AddedEvents events(svc.NatsUrl());
    HttpConnection conn(svc.Port());
    std::map<int, int> statuses;
    const auto t0 = Clock::now();
    for (int i = 0; i < c.requests; ++i) {
      HttpReply r = conn.Do("GET", i % 2 ? "/stat/test/sb" : "/stat/test/tim");
      ++statuses[r.status];
      if (r.status == 429) {
        EXPECT_EQ(r.Header("retry-after"), "1");
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const int published = events.Drain();
    if (!c.routes) {
      EXPECT_EQ(statuses, (std::map<int, int>{{404, c.requests}}));
      EXPECT_EQ(svc.Get("/stat/test/print").status, 404);
      EXPECT_EQ(published, 0);
      continue;
    }
    EXPECT_EQ(statuses[200] + statuses[429], c.requests) << Show({statuses[200], statuses[429]});
    EXPECT_EQ(published, statuses[200]) << "a refused request published";
    if (c.per_second == 0) {
      EXPECT_EQ(statuses[200], c.requests);
      continue;
    }
    EXPECT_GE(statuses[200], static_cast<int>(c.burst));
    EXPECT_LE(statuses[200], static_cast<int>(c.burst + c.per_second * took) + 1) << took << " s";
    EXPECT_GT(statuses[429], 0);
    // The bucket fills again with time.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 / c.per_second) + 100));
    EXPECT_EQ(svc.Get("/stat/test/sb").status, 200);
  }
}

}  // namespace
