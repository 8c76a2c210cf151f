// The built service against hostile clients: ambiguous request framing,
// sockets that never send a byte, a flood of them from one address,
// forwarding headers that try to forge columns of the log lines, and a
// flood of diagnostic publishes.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e_api/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status of every response in a raw stream, in order.
std::vector<int> Statuses(const std::string& stream) {
  static const std::regex status_line("HTTP/1\\.[01] ([0-9]{3}) ");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), status_line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

std::string Show(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + " ";
  return s;
}

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// A request that asks the connection to close after its answer.
const std::string kFollowUp = "GET /stat/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(Hardening, RequestFramingIsUnambiguousOrRefused) {
  VorlService svc;
  // A complete request hidden in a body: answered only when the framing is misread.
  const std::string hidden = "GET /stat/asset/info/types/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string cl = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::string head = "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string request;      // sent, then kFollowUp, then a half-close
    std::vector<int> answers;  // every status that comes back, in order
    std::string body_text;     // a text the first answer holds (the body was read)
  };
  std::vector<Case> cases;
  for (std::string te : {"chunked, identity", "xchunked", "identity", "\"chunked\"", "chunked, gzip", "gzip",
                         "chunked, chunked", "chunked;x=1"}) {
    const std::string field = "Transfer-Encoding: " + te + "\r\n";
    cases.push_back({"TE " + te + " alone", head + field + "\r\n" + hidden, {400}, ""});
    cases.push_back({"TE " + te + " then CL", head + field + cl + "\r\n" + hidden, {400}, ""});
    cases.push_back({"CL then TE " + te, head + cl + field + "\r\n" + hidden, {400}, ""});
  }
  const std::string chunked_hidden = "0\r\n\r\n" + hidden;
  const std::string cl_chunked = "Content-Length: " + std::to_string(chunked_hidden.size()) + "\r\n";
  cases.push_back({"TE chunked then CL", head + "Transfer-Encoding: chunked\r\n" + cl_chunked + "\r\n" + chunked_hidden,
                   {400}, ""});
  cases.push_back({"CL then TE chunked", head + cl_chunked + "Transfer-Encoding: chunked\r\n\r\n" + chunked_hidden,
                   {400}, ""});
  cases.push_back({"two TE lines, identity last",
                   head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + hidden, {400}, ""});
  cases.push_back({"HTTP/1.1 without Host", "GET /stat/test/print HTTP/1.1\r\n\r\n", {400}, ""});
  cases.push_back({"two Host", "GET /stat/test/print HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, ""});
  cases.push_back({"two Host on HTTP/1.0", "GET /stat/test/print HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", {400}, ""});
  // Well-formed framing is served and the connection kept for the next request.
  cases.push_back({"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", {200, 200},
                   "时间步距不能为空"});
  cases.push_back({"chunked body, coding in capitals", head + "Transfer-Encoding: CHUNKED\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                   {200, 200}, "时间步距不能为空"});
  cases.push_back({"length body", head + "Content-Length: 2\r\n\r\n{}", {200, 200}, "时间步距不能为空"});
  cases.push_back({"no body", head + "\r\n", {200, 200}, "参数错误"});
  cases.push_back({"HTTP/1.0 without Host", "GET /stat/test/print HTTP/1.0\r\n\r\n", {200}, ""});
  cases.push_back({"HTTP/1.0 kept alive", "GET /stat/test/print HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200, 200},
                   ""});
  // A transfer coding on HTTP/1.0: answered, then the connection ends.
  cases.push_back({"HTTP/1.0 kept alive, chunked",
                   "GET /stat/asset/info HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "2\r\n{}\r\n0\r\n\r\n",
                   {200}, "时间步距不能为空"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(svc.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request + kFollowUp);
    client.ShutdownWrite();
    ASSERT_TRUE(client.WaitClosed(10s)) << "still open; got " << client.Received();
    EXPECT_FALSE(client.WasReset()) << client.Received();
    EXPECT_EQ(Show(Statuses(client.Received())), Show(c.answers)) << client.Received();
    if (c.answers.size() == 1 && c.answers[0] != 200 && client.Received().starts_with("HTTP/1.1")) {
      EXPECT_NE(client.Received().find("Connection: close"), std::string::npos) << client.Received();
    }
    if (!c.body_text.empty()) {
      EXPECT_NE(client.Received().find(c.body_text), std::string::npos) << client.Received();
    }
  }
  EXPECT_FALSE(svc.Proc().Out().find("/smuggled") != std::string::npos) << "a hidden request ran:\n" << svc.Proc().Out();
}

TEST(Hardening, HeaderDeadlineRunsFromTheAccept) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  headerTimeoutSecond: 2\n"});
  struct Case {
    const char* name;
    std::string first;                   // sent at once
    std::chrono::milliseconds trickle;   // then one byte of `rest` each such period
    std::string rest;
    bool served;                         // else closed without an answer
  };
  const std::string request = "GET /stat/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<Case> cases = {
      {"nothing sent", "", 0ms, "", false},
      {"first bytes only", "GE", 0ms, "", false},
      {"a byte every 250 ms", "", 250ms, request + request, false},
      {"whole request after a second", "", 1000ms, "", true},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> results(cases.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        const Case& c = cases[i];
        RawClient client(svc.Port());
        auto t0 = Clock::now();
        if (!client.Connected()) {
          results[i] = "no connection";
          return;
        }
        client.Send(c.first);
        if (c.served) {
          std::this_thread::sleep_for(c.trickle);
          client.Send(request);
        }
        for (size_t k = 0; !c.served && k < c.rest.size() && !client.PeerClosed(); ++k) {
          client.Send(c.rest.substr(k, 1));
          std::this_thread::sleep_for(c.trickle);
        }
        if (c.served) {
          // The answer comes and the connection stays for the kept-alive idle time.
          bool closed = client.WaitClosed(3500ms);
          if (client.ReceivedStatus() != 200 || closed) results[i] = "answer " + client.Received();
          return;
        }
        bool closed = client.WaitClosed(6s);
        long ms = Ms(Clock::now() - t0);
        std::ostringstream r;
        // A client that goes on sending after the close may see it as a reset.
        bool reset = client.WasReset() && c.rest.empty();
        if (!closed || ms < 1500 || ms > 5000 || client.ReceivedStatus() != 0 || reset)
          r << "closed " << closed << " after " << ms << " ms, reset " << client.WasReset() << ", got "
            << client.Received();
        results[i] = r.str();
      });
    }
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].name;
}

// Raises the soft descriptor limit to the hard one; returns the soft limit.
rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// One request from `source`, answered and closed; "" when it was.
std::string ServedFrom(int port, const std::string& source, int status) {
  RawClient client(port, 5s, source);
  if (!client.Connected()) return "no connection from " + source;
  client.Send(kFollowUp);
  bool closed = client.WaitClosed(10s);
  if (!closed || client.WasReset() || client.ReceivedStatus() != status) {
    return "from " + source + ": closed " + std::to_string(closed) + ", reset " + std::to_string(client.WasReset()) +
           ", got " + client.Received().substr(0, 200);
  }
  return "";
}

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

TEST(Hardening, ForwardedAddressesAreLoggedOnlyWhenPlain) {
  VorlService svc;
  struct Case {
    HttpHeaders headers;
    std::string logged;  // empty: the request is refused with 400 and not logged
  };
  const std::string peer = "127.0.0.1";
  const std::vector<Case> cases = {
      {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "fe80::1%eth0"}}, "fe80::1%eth0"},
      {{{"X-Forwarded-For", "fe80::1%3"}}, "fe80::1%3"},
      {{{"X-Forwarded-For", "fe80::1%br-lan_0.5"}}, "fe80::1%br-lan_0.5"},
      {{{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"}}, "10.0.0.1"},
      {{{"X-Forwarded-For", "::1%x | 500 | 1.0us | 6.6.6.6 | DELETE /vorl/admin/users"}}, peer},
      {{{"X-Forwarded-For", "::1%x|y"}}, peer},
      {{{"X-Forwarded-For", "::1%x y"}}, peer},
      {{{"X-Forwarded-For", "::1%x\ty"}}, peer},
      {{{"X-Forwarded-For", "::1%"}}, peer},
      {{{"X-Forwarded-For", "::1%" + std::string(16, 'a')}}, peer},
      {{{"X-Forwarded-For", "10.0.0.1%eth0"}}, peer},
      {{{"X-Forwarded-For", "1.2.3.4 5.6.7.8"}}, peer},
      {{{"X-Forwarded-For", "garbage"}}, peer},
      {{{"X-Forwarded-For", "10.0.0.1, garbage"}}, peer},
      {{{"X-Forwarded-For", "::1%x\x7fy"}}, ""},
      {{{"X-Forwarded-For", "::1%x\x01y"}}, ""},
      {{{"X-Forwarded-For", "\x1b[31m6.6.6.6"}}, ""},
      {{{"X-Forwarded-For", "::1%x\x80y"}}, peer},
      {{{"X-Forwarded-For", "::1%x | 6.6.6.6"}, {"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {{{"X-Real-IP", "fe80::2%eth1"}}, "fe80::2%eth1"},
      {{{"X-Real-IP", "fe80::2%eth1 | 7.7.7.7"}}, peer},
      {{{"X-Forwarded-For", "bad | 1"}, {"X-Real-IP", "bad | 2"}}, peer},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/stat/asset/info/types/row" + std::to_string(i);
    SCOPED_TRACE(path);
    if (cases[i].logged.empty()) {
      EXPECT_EQ(svc.Get(path, "", cases[i].headers).status, 400);
      continue;
    }
    ASSERT_EQ(svc.Get(path, "", cases[i].headers).status, 200);
    ASSERT_TRUE(svc.Proc().WaitForOut("GET     " + path + "\n")) << svc.Proc().Out();
    std::string out = svc.Proc().Out();
    // The group's line: the address, right-aligned, then "=> " and the path.
    size_t end = out.find("=> " + path + "\n");
    ASSERT_NE(end, std::string::npos) << out;
    size_t start = out.rfind('\n', end) + 1;
    std::string logger = out.substr(start, end - start);
    EXPECT_EQ(logger.substr(logger.find_first_not_of(' ')), cases[i].logged);
    // The request log line: its columns are all there, the address the fourth.
    end = out.find("GET     " + path + "\n");
    start = out.rfind('\n', end) + 1;
    std::string line = out.substr(start, end - start);
    std::vector<std::string> columns;
    for (size_t from = 0;;) {
      size_t bar = line.find(" | ", from);
      columns.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    ASSERT_EQ(columns.size(), 5u) << line;
    EXPECT_EQ(columns[3].substr(columns[3].find_first_not_of(' ')), cases[i].logged) << line;
  }
  // The refused ones left no line.
  std::string out = svc.Proc().Out();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].logged.empty()) {
      EXPECT_EQ(out.find("/row" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
  }
}

// The "asset.added" messages on the service's NATS from now on.
class AddedEvents {
 public:
  explicit AddedEvents(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&sub_, nc_, "asset.added") != NATS_OK || natsConnection_Flush(nc_) != NATS_OK)
      throw std::runtime_error("cannot subscribe on " + url);
  }
  ~AddedEvents() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // All that came until none has come for a second.
  int Drain() {
    int n = 0;
    for (natsMsg* msg = nullptr; natsSubscription_NextMsg(&msg, sub_, 1000) == NATS_OK; ++n) natsMsg_Destroy(msg);
    return n;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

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
