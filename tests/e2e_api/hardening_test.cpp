// The built service against hostile clients: ambiguous request framing,
// sockets that never send a byte, a flood of them from one address,
// forwarding headers that try to forge columns of the log lines, a flood
// of diagnostic publishes, clients behind nginx, long requests that
// would hold every thread, and an operator address's own flood.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "comm/output.h"
#include "tests/e2e_api/service_fixture.h"
#include "tests/support/nginx_proxy.h"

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

namespace {

// Sends `data` on a new connection (from `source` when given) without
// closing it; the client is kept so that the connection stays.
std::unique_ptr<RawClient> Open(int port, const std::string& data, const std::string& source = "") {
  auto client = std::make_unique<RawClient>(port, 5s, source);
  if (client->Connected()) client->Send(data);
  return client;
}

// "" when the client got `status` with "Connection: close" and the
// connection then ended without a reset; else what happened.
std::string RefusedAndClosed(RawClient& client, int status) {
  bool closed = client.WaitClosed(10s);
  const std::string& got = client.Received();
  std::vector<int> statuses = Statuses(got);  // a "100 Continue" may come first
  if (!closed || client.WasReset() || statuses.empty() || statuses.back() != status ||
      got.find("Connection: close") == std::string::npos)
    return "closed " + std::to_string(closed) + ", reset " + std::to_string(client.WasReset()) + ", got " +
           got.substr(0, 300);
  return "";
}

// The request-log line of the first request to `path` logged with
// `status`; empty when there is none (yet).
std::string LoggedLine(const std::string& out, const std::string& path, int status) {
  const std::string code = " | " + std::to_string(status) + " | ";
  for (size_t end = out.find(" " + path + "\n"); end != std::string::npos; end = out.find(" " + path + "\n", end + 1)) {
    size_t start = out.rfind('\n', end) + 1;
    std::string line = out.substr(start, end - start);
    if (line.find(code) != std::string::npos) return line;
  }
  return "";
}

// The latency column of a request-log line in seconds ("12.5us", "3.250ms", "1.500s").
double LoggedSeconds(const std::string& line) {
  size_t first = line.find(" | ");
  size_t second = line.find(" | ", first + 3);
  size_t third = line.find(" | ", second + 3);
  std::string took = line.substr(second + 3, third - second - 3);
  took = took.substr(took.find_first_not_of(' '));
  double v = std::stod(took);
  if (took.ends_with("us")) return v / 1e6;
  if (took.ends_with("ms")) return v / 1e3;
  return v;
}

// A library with `defs` definitions over one collection of a few documents
// and `snapshots` count snapshots over one day; its id.
std::string SeedSlowLibrary(VorlService& svc, int defs, int snapshots) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets.emplace();
  for (int i = 0; i < defs; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "62bb%020d", i);
    library.Assets->push_back(Definition(id, "def " + std::to_string(i), 10 * (i % 4 + 1), "shared"));
  }
  svc.Mongo().AddDocs(library.Name, "shared", 50);
  std::string id = svc.Mongo().AddLibrary(library);
  std::vector<model::AssetCount> stored;
  comm::Time at = comm::Time::FromCivil(2022, 10, 20, 0, 0, 0);
  for (int i = 0; i < snapshots; ++i) {
    at = at.Add(comm::Duration(int64_t{2000} * 1000000));
    stored.push_back({.DefId = (*library.Assets)[i % defs].Id, .Count = i, .CreateTime = at});
  }
  svc.Mongo().AddSnapshots(library.Name, stored);
  return id;
}

// A library whose definitions each count a large collection of their own,
// so that its counts take a while even when they run in parallel.
std::string SeedSlowCounts(VorlService& svc, int defs, int docs) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets.emplace();
  for (int i = 0; i < defs; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "62cc%020d", i);
    const std::string collection = "slow" + std::to_string(i);
    library.Assets->push_back(Definition(id, "def " + std::to_string(i), 10 * (i % 4 + 1), collection));
    svc.Mongo().AddDocs(library.Name, collection, docs);
  }
  return svc.Mongo().AddLibrary(library);
}

std::string HistoryRequest(const std::string& id, const std::string& extra = "") {
  const std::string body = HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00");
  return "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(Hardening, EveryBufferedPartOfARequestIsBounded) {
  VorlService svc;
  const std::string head = "GET /stat/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(100 * 1024, 'a');  // past the 16 KiB a header line may take
  std::string many_trailers;
  while (many_trailers.size() < endless.size()) many_trailers += "X-T: a\r\n";
  struct Case {
    const char* name;
    std::string request;  // sent without an end, the connection kept open
    int status;
  };
  const std::vector<Case> cases = {
      {"chunk extension that never ends", head + "2;x=" + endless, 431},
      {"chunk-size line of zeros that never ends", head + std::string(endless.size(), '0'), 431},
      {"last chunk's extension that never ends", head + "2\r\n{}\r\n0;x=" + endless, 431},
      {"trailer line that never ends", head + "2\r\n{}\r\n0\r\nX-Trailer: " + endless, 431},
      {"trailer lines that never end", head + "2\r\n{}\r\n0\r\n" + many_trailers, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open(svc.Port(), c.request);
    ASSERT_TRUE(client->Connected());
    EXPECT_EQ(RefusedAndClosed(*client, c.status), "");
  }
  // Extensions and trailers within the limits are read and the body served.
  RawClient client(svc.Port());
  client.Send(head + "2;name=\"quoted value\"\r\n{}\r\n0;last\r\nX-Trailer: " + std::string(1000, 't') + "\r\n\r\n" +
              kFollowUp);
  ASSERT_TRUE(client.WaitClosed(10s));
  EXPECT_EQ(Show(Statuses(client.Received())), "200 200 ");
  EXPECT_NE(client.Received().find("时间步距不能为空"), std::string::npos) << client.Received();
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

TEST(Hardening, WorkOfAClientThatHasGoneIsCancelled) {
  VorlService svc;
  const std::string id = SeedSlowLibrary(svc, 400, 30000);
  const std::string countsId = SeedSlowCounts(svc, 6, 25000);
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // of the request
    std::string request;
  };
  const std::string window = HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00");
  const std::vector<Case> cases = {
      {"history window", "/stat/asset/info", window, HistoryRequest(id)},
      {"counts of large definitions", "/stat/asset/info/types/" + countsId, "",
       "GET /stat/asset/info/types/" + countsId + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Once first, so that the timed one finds the server's caches warm;
    // only what follows its line is searched.
    size_t mark = svc.Proc().Out().size();
    auto out = [&] { return svc.Proc().Out().substr(mark); };
    ASSERT_EQ(svc.Get(c.path, c.body).status, 200);
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && LoggedLine(out(), c.path, 200).empty();)
      std::this_thread::sleep_for(10ms);
    const std::string warm = LoggedLine(out(), c.path, 200);
    ASSERT_NE(warm, "") << out();
    mark = svc.Proc().Out().find(warm, mark) + warm.size();
    // Answered in full while the client stays.
    auto began = Clock::now();
    RawClient full(svc.Port());
    full.Send(c.request);
    for (auto deadline = Clock::now() + 120s; Clock::now() < deadline && LoggedLine(out(), c.path, 200).empty();)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(LoggedLine(out(), c.path, 200), "") << out().substr(0, 2000);
    const double whole = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << c.name << ": answered in " << whole << " s\n";
    ASSERT_GT(whole, 0.5) << "the seeded library answers too fast to show a cancellation";
    // The same request, its client gone at a tenth of that time.
    {
      RawClient leaving(svc.Port());
      leaving.Send(c.request);
      std::this_thread::sleep_for(std::chrono::duration<double>(whole / 10));
    }
    std::string line;
    for (auto deadline = Clock::now() + 120s; Clock::now() < deadline && line.empty();) {
      line = LoggedLine(out(), c.path, 499);
      if (line.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(line, "") << "the abandoned request was not logged as such:\n" << out().substr(0, 3000);
    EXPECT_LT(LoggedSeconds(line), whole / 2) << line << " (the whole answer took " << whole << " s)";
    std::cout << c.name << ", client gone at a tenth: " << line << "\n";
    // The client that stayed is served on the same connection as before.
    const std::string next = "GET /stat/asset/info/types/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    full.Send(next);
    ASSERT_TRUE(full.WaitClosed(60s));
    EXPECT_EQ(Show(Statuses(full.Received())), "200 200 ");
  }
}

TEST(Hardening, HandlerQueueIsBoundedAndSaysSo) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 1\n  maxQueued: 1\n"});
  const std::string id = SeedSlowLibrary(svc, 8, 30000);
  // The shorter of two, the first with the server's caches cold.
  Clock::duration whole = Clock::duration::max();
  for (int i = 0; i < 2; ++i) {
    auto began = Clock::now();
    ASSERT_EQ(svc.Get("/stat/asset/info", HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00")).status,
              200);
    whole = std::min(whole, Clock::now() - began);
  }
  ASSERT_GT(whole, 600ms) << "the seeded library answers too fast to fill the queue";
  // One running, one waiting for the only handler thread, the third refused.
  RawClient running(svc.Port());
  running.Send(HistoryRequest(id, "Connection: close\r\n"));
  std::this_thread::sleep_for(whole / 6);
  RawClient waiting(svc.Port());
  waiting.Send(HistoryRequest(id, "Connection: close\r\n"));
  std::this_thread::sleep_for(whole / 12);
  HttpReply refused = svc.Get("/stat/asset/info/types/" + id);
  HttpReply ready = svc.Get("/readyz");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("retry-after"), "1");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find(R"("status":"saturated")"), std::string::npos) << ready.body;
  // Both taken ones are answered; then the service is ready again.
  ASSERT_TRUE(running.WaitClosed(60s));
  ASSERT_TRUE(waiting.WaitClosed(60s));
  EXPECT_EQ(running.ReceivedStatus(), 200);
  EXPECT_EQ(waiting.ReceivedStatus(), 200);
  EXPECT_EQ(svc.Get("/readyz").status, 200);
  const std::string exposition = svc.Get("/metrics").body;
  EXPECT_NE(exposition.find("\nvorl_http_queue_rejected_total 1\n"), std::string::npos) << exposition;
  // Every taken request waited in the queue; the refused one did not.
  std::smatch waits;
  ASSERT_TRUE(std::regex_search(exposition, waits, std::regex("\nvorl_http_queue_wait_seconds_count ([0-9]+)\n")))
      << exposition;
  EXPECT_EQ(waits[1].str(), "4");
}

TEST(Hardening, ForwardedAddressesAreBelievedOnlyFromTrustedProxies) {
  VorlService svc(ServiceOptions{
      .extra_yaml = "http:\n  trustedProxies: \"127.0.0.2, 10.0.0.0/8 ::ffff:127.0.0.3 ::ffff:127.0.1.0/120\"\n"});
  struct Case {
    std::string peer;
    HttpHeaders headers;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "203.0.113.9"}}, "127.0.0.1"},
      {"127.0.0.2", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"127.0.0.3", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // The last address that is not a trusted proxy: the client as the proxies saw it.
      {"127.0.0.2", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 10.1.2.3"}}, "203.0.113.9"},
      {"127.0.0.2", {{"X-Forwarded-For", "10.9.9.9, 10.1.2.3"}}, "10.9.9.9"},
      // A bad entry ends the walk at the proxy that passed it on, never at a
      // header the client may have set itself.
      {"127.0.0.2", {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "198.51.100.7"}}, "127.0.0.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "garbage"}}, "127.0.0.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "garbage, 10.1.2.3"}}, "10.1.2.3"},
      {"127.0.0.2", {{"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      // Two field lines are one list in order: the client's own claim first.
      {"127.0.0.2", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"127.0.0.2", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "10.1.2.3"}}, "6.6.6.6"},
      {"127.0.0.4", {{"X-Forwarded-For", "127.0.0.2"}}, "127.0.0.4"},
      // An IPv4-mapped range holds the IPv4 peers it maps.
      {"127.0.1.5", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/stat/test/print/" + std::to_string(i);
    SCOPED_TRACE(cases[i].peer + " " + cases[i].headers.front().second);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : cases[i].headers) request += name + ": " + value + "\r\n";
    RawClient client(svc.Port(), 5s, cases[i].peer);
    client.Send(request + "\r\n");
    ASSERT_TRUE(client.WaitClosed(10s));
    // No route: the request log's line alone, the address its fourth column.
    ASSERT_TRUE(svc.Proc().WaitForOut(" " + path + "\n")) << svc.Proc().Out();
    std::string line = LoggedLine(svc.Proc().Out(), path, 404);
    ASSERT_NE(line, "") << svc.Proc().Out();
    size_t third = line.find(" | ", line.find(" | ", line.find(" | ") + 3) + 3);
    size_t fourth = line.find(" | ", third + 3);
    std::string ip = line.substr(third + 3, fourth - third - 3);
    EXPECT_EQ(ip.substr(ip.find_first_not_of(' ')), cases[i].logged) << line;
  }
}

TEST(Hardening, TrustedProxiesThatAreNotAddressesStopTheStart) {
  struct Case {
    std::string list, named;  // named: what standard error says
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8, proxy.lan", "proxy.lan"},
      {" ", "names no address"},
      {",", "names no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.list + "\"");
    VorlService svc(ServiceOptions{.wait_ready = false, .extra_yaml = "http:\n  trustedProxies: \"" + c.list + "\"\n"});
    auto status = svc.Proc().Wait(20s);
    ASSERT_TRUE(status.has_value()) << svc.Proc().Out();
    EXPECT_EQ(*status, 2);
    EXPECT_NE(svc.Proc().Err().find(c.named), std::string::npos) << svc.Proc().Err();
  }
}

namespace {

// HEAD of every route a balancer or a client may probe is answered as its
// GET: the same status and headers, the GET's length, no body.
TEST(Hardening, HeadIsAnsweredAsGetWithoutTheBody) {
  VorlService svc;
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition("d1", "mesh", 10, "meshes")}};
  svc.Mongo().AddDocs(library.Name, "meshes", 2);
  const std::string id = svc.Mongo().AddLibrary(library);
  const std::string history = "/stat/asset/info?dbId=" + id +
                              "&step=3600&startTime=2020-01-01%2000:00:00&endTime=2020-01-02%2000:00:00";
  const std::vector<std::string> targets = {"/healthz",      "/readyz",  "/.well-known/vorl", "/stat/openapi.json",
                                            "/stat/asset/info/types/" + id, history, "/metrics", "/public/a.txt"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    HttpReply get = svc.Get(target);
    HttpReply head = HttpDo(svc.Port(), "HEAD", target);
    ASSERT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("content-type"), get.Header("content-type"));
    // The exposition and the history's "time" change between two requests.
    if (target == "/metrics" || target == history) {
      EXPECT_GT(std::stoll(head.Header("content-length")), 0);
    } else {
      EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
    }
  }
}

// A definition whose collection is no collection name is refused by name,
// never counted as another collection (the part before a NUL) or as one of
// the server's own.
TEST(Hardening, CollectionNamesThatAreNoCollectionNamesAreRefused) {
  VorlService svc;
  const std::string lib = svc.LibraryDb();
  svc.Mongo().AddDocs(lib, "c", 3);
  for (const std::string& name : {std::string("c\0x", 3), std::string("system.users")}) {
    SCOPED_TRACE(comm::QuoteString(name));
    model::Database library;
    library.Name = lib;
    library.Assets = {{Definition("ok", "fine", 10, "c"), Definition("bad", "refused", 10, name)}};
    const std::string id = svc.Mongo().AddLibrary(library);
    boost::json::object answer = Envelope(svc.Get("/stat/asset/info/types/" + id));
    EXPECT_EQ(answer["errorNo"], 500);
    EXPECT_EQ(answer["errorDesc"], boost::json::value("invalid collection name " + comm::QuoteString(name)));
    EXPECT_TRUE(answer["result"].is_null());
  }
}

// A request's time for the store is bounded: counts that take longer are
// given up there and the request answers its error in the envelope.
TEST(Hardening, ACountsRequestEndsAtItsDeadlineForTheStore) {
  VorlService svc(ServiceOptions{.extra_yaml = "Mongo:\n  RequestTimeoutSecond: 1\n"});
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition("big", "big", 10, "big")}};
  svc.Mongo().AddDocs(library.Name, "big", 100000);  // a count of several seconds
  const std::string id = svc.Mongo().AddLibrary(library);
  boost::json::object answer = Envelope(svc.Get("/stat/asset/info/types/" + id));
  EXPECT_EQ(answer["errorNo"], 500);
  EXPECT_EQ(answer["errorDesc"], "context deadline exceeded");
  EXPECT_TRUE(answer["result"].is_null());
}

}  // namespace

namespace {

// A request to the print route with `fields` header fields in all.
std::string WithFields(size_t fields, const std::string& field = "A:b", const std::string& rest = "") {
  std::string request = "GET /stat/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + rest;
  const size_t own = 2 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
  for (size_t i = own; i < fields; ++i) request += field + "\r\n";
  return request + "\r\n";
}

// Waits until the client has an answer's head or its connection ended.
void WaitHead(RawClient& client, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout;
       Clock::now() < deadline && client.Received().find("\r\n\r\n") == std::string::npos && !client.PeerClosed();)
    std::this_thread::sleep_for(5ms);
}

}  // namespace

TEST(Hardening, HeaderFieldsAreBoundedAndCountedAgainstTheBudgets) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  BodyBudgetPerClientMiB: 1\n"});
  struct Case {
    const char* name;
    std::string request;
    int status;  // 200: served; else refused with it and closed
  };
  const std::vector<Case> cases = {
      {"100 fields", WithFields(100), 200},
      {"101 fields", WithFields(101), 431},
      {"3,000 small fields and a body never sent", WithFields(3000, "A:b", "Content-Length: 100\r\n"), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open(svc.Port(), c.request);
    ASSERT_TRUE(client->Connected());
    if (c.status == 200) {
      ASSERT_TRUE(client->WaitClosed(10s));
      EXPECT_EQ(client->ReceivedStatus(), 200) << client->Received().substr(0, 300);
    } else {
      EXPECT_EQ(RefusedAndClosed(*client, c.status), "");
    }
  }
  // Headers that wait for their bodies are held within the address's
  // budget: past it the next is refused, while another address is served.
  const std::string big = WithFields(90, "X-Field: " + std::string(100, 'v'),
                                     "Expect: 100-continue\r\nContent-Length: 10\r\n");
  std::vector<std::unique_ptr<RawClient>> held;
  std::string refused;
  size_t refused_at = 0;
  for (size_t i = 0; i < 200 && refused.empty(); ++i) {
    auto client = Open(svc.Port(), big, "127.0.0.5");
    ASSERT_TRUE(client->Connected());
    WaitHead(*client, 10s);
    if (client->Received().starts_with("HTTP/1.1 100 Continue\r\n\r\n")) {
      held.push_back(std::move(client));
      continue;
    }
    refused_at = i;
    refused = RefusedAndClosed(*client, 503).empty() ? "503" : client->Received().substr(0, 300);
  }
  EXPECT_EQ(refused, "503") << "no header was refused past the budget";
  EXPECT_GT(refused_at, 10u) << "refused with the budget nearly unused";
  EXPECT_EQ(ServedFrom(svc.Port(), "127.0.0.6", 200), "");
  // Their room comes back once they go.
  held.clear();
  std::string again = "not tried";
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && again != "100";) {
    auto client = Open(svc.Port(), big, "127.0.0.5");
    WaitHead(*client, 10s);
    again = client->Received().starts_with("HTTP/1.1 100 Continue") ? "100" : client->Received().substr(0, 100);
    if (again != "100") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again, "100");
}

TEST(Hardening, AFewClientsCannotTakeTheHandlerQueue) {
  // Two threads and 16 places; an address may keep 4 of them waiting.
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 2\n  maxQueued: 16\n"});
  const std::string id = SeedSlowLibrary(svc, 8, 30000);
  auto began = Clock::now();
  ASSERT_EQ(svc.Get("/stat/asset/info", HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00")).status, 200);
  ASSERT_GT(Clock::now() - began, 300ms) << "the seeded library answers too fast to fill the queue";
  // Two addresses send ten slow requests each, more than the queue holds.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 10; ++i) slow.push_back(Open(svc.Port(), HistoryRequest(id, "Connection: close\r\n"), source));
  }
  std::this_thread::sleep_for(200ms);
  // A third address is served, after at most a turn of each, and the
  // instance as a whole is not saturated.
  RawClient other(svc.Port(), 5s, "127.0.0.4");
  other.Send("GET /stat/asset/info/types/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  HttpReply ready = svc.Get("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  ASSERT_TRUE(other.WaitClosed(60s));
  EXPECT_EQ(other.ReceivedStatus(), 200) << other.Received().substr(0, 300);
  // Past its share each flooding address was told at once to come back
  // later; the rest go unanswered, their work cancelled.
  for (size_t a = 0; a < 2; ++a) {
    int refused = 0;
    for (size_t i = a * 10; i < a * 10 + 10; ++i) {
      RawClient& c = *slow[i];
      if (!c.WaitClosed(10ms) || c.ReceivedStatus() != 503) continue;
      ++refused;
      EXPECT_NE(c.Received().find("Retry-After: 1\r\n"), std::string::npos) << c.Received();
    }
    EXPECT_GT(refused, 0) << "address " << a;
    EXPECT_LT(refused, 10) << "address " << a;
  }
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

TEST(Hardening, AStopAnswersWhatItCannotFinish) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 1\n  drainSecond: 1\n"});
  const std::string countsId = SeedSlowCounts(svc, 6, 25000);
  const std::string counts = "/stat/asset/info/types/" + countsId;
  auto began = Clock::now();
  ASSERT_EQ(svc.Get(counts).status, 200);
  ASSERT_GT(Clock::now() - began, 300ms) << "the seeded counts answer too fast";
  // One slow count on the only handler thread, twenty more waiting behind it.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 21; ++i) {
    const std::string path = counts + "?n=" + std::to_string(i);
    clients.push_back(Open(svc.Port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    if (i == 0) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(50ms);
  svc.Proc().Signal(SIGTERM);
  auto status = svc.Proc().Wait(10s);
  ASSERT_TRUE(status.has_value());
  // Every client heard: its answer, or a 503 that says when to come back.
  std::map<int, int> received;
  for (size_t i = 0; i < clients.size(); ++i) {
    RawClient& c = *clients[i];
    ASSERT_TRUE(c.WaitClosed(5s)) << i;
    EXPECT_FALSE(c.WasReset()) << i;
    const int got = c.ReceivedStatus();
    ++received[got];
    EXPECT_TRUE(got == 200 || got == 503) << i << ": " << c.Received().substr(0, 300);
    if (got == 503) {
      EXPECT_NE(c.Received().find("Retry-After: 1\r\n"), std::string::npos) << c.Received();
      EXPECT_NE(c.Received().find("Connection: close\r\n"), std::string::npos) << c.Received();
    }
  }
  std::cout << received[200] << " answered, " << received[503] << " answered 503\n";
  EXPECT_GT(received[503], 0) << "nothing was left to cut short";
  // The log says what each client got.
  const std::string out = svc.Proc().Out();
  std::map<int, int> logged;
  std::regex line(R"(\| (\d{3}) \|[^\n]*/stat/asset/info/types/[0-9a-f]+\n)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) ++logged[std::stoi((*it)[1])];
  // The warm-up request is logged 200 too.
  EXPECT_EQ(logged[200], received[200] + 1) << out.substr(0, 3000);
  EXPECT_EQ(logged[503], received[503]) << out.substr(0, 3000);
}

TEST(Hardening, OperatorAddressesThatAreNotAddressesStopTheStart) {
  VorlService svc(ServiceOptions{.wait_ready = false, .extra_yaml = "http:\n  operatorAddresses: \"::1, ops.lan\"\n"});
  auto status = svc.Proc().Wait(20s);
  ASSERT_TRUE(status.has_value()) << svc.Proc().Out();
  EXPECT_EQ(*status, 2);
  EXPECT_NE(svc.Proc().Err().find("Http.OperatorAddresses"), std::string::npos) << svc.Proc().Err();
  EXPECT_NE(svc.Proc().Err().find("ops.lan"), std::string::npos) << svc.Proc().Err();
}

namespace {

// nginx in front of the service, passing on the client's address in
// X-Forwarded-For after what the client sent there.
std::unique_ptr<NginxProxy> ProxyTo(int port) {
  return std::make_unique<NginxProxy>(
      FreePort(), "  access_log off;\n  upstream vorl {\n    server 127.0.0.1:" + std::to_string(port) +
                      ";\n    keepalive 16;\n  }\n  server {\n    listen 127.0.0.1:@PORT@;\n    location / {\n"
                      "      proxy_pass http://vorl;\n      proxy_http_version 1.1;\n"
                      "      proxy_set_header Connection \"\";\n"
                      "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                      "      proxy_read_timeout 120s;\n    }\n  }\n");
}

// Warms the seeded library's history up; false when it answers too fast to
// hold a handler thread for a while.
bool HistoryIsSlow(VorlService& svc, const std::string& id) {
  auto began = Clock::now();
  if (svc.Get("/stat/asset/info", HistoryBody(id, 3600, "2022-10-19 0:00:00", "2022-10-22 0:00:00")).status != 200)
    return false;
  return Clock::now() - began > 300ms;
}

}  // namespace

TEST(Hardening, BehindNginxEachClientHasItsOwnShares) {
  // One client's 60 slow requests through the proxy fill its shares of the
  // queue, the threads and (past 20) the connections of one address; the
  // proxy's connections have a bound of their own.
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 4\n  maxQueued: 64\n  maxQueuedPerClient: 16\n"
                                               "  maxConnsPerClient: 20\n  trustedProxies: \"127.0.0.1\"\n"});
  const std::string id = SeedSlowLibrary(svc, 8, 30000);
  ASSERT_TRUE(HistoryIsSlow(svc, id)) << "the seeded library answers too fast to fill the shares";
  auto nginx = ProxyTo(svc.Port());
  std::vector<std::unique_ptr<RawClient>> a;
  for (int i = 0; i < 60; ++i)
    a.push_back(Open(nginx->Port(), HistoryRequest(id, "X-Forwarded-For: 10.0.0.1\r\nConnection: close\r\n")));
  std::this_thread::sleep_for(500ms);
  // Another client behind the same proxy is served, each time.
  const std::string counts = "GET /stat/asset/info/types/" + id +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto b = Open(nginx->Port(), counts);
    ASSERT_TRUE(b->WaitClosed(60s));
    EXPECT_EQ(b->ReceivedStatus(), 200) << b->Received().substr(0, 300);
  }
  std::map<int, int> got;
  for (auto& c : a) {
    ASSERT_TRUE(c->WaitClosed(120s));
    ++got[c->ReceivedStatus()];
  }
  std::cout << "client A: " << got[200] << " answered, " << got[503] << " refused\n";
  EXPECT_GT(got[200], 0);
  EXPECT_GT(got[503], 0) << "the client's shares held nothing back";
  EXPECT_EQ(got[200] + got[503], 60);
  // Its refusals are logged with its own address.
  const std::string refused = LoggedLine(svc.Proc().Out(), "/stat/asset/info", 503);
  EXPECT_NE(refused.find(" 10.0.0.1 | GET "), std::string::npos) << refused;
}

TEST(Hardening, LongRequestsOfTwoClientsLeaveAThreadForAThird) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 4\n"});
  const std::string id = SeedSlowLibrary(svc, 8, 30000);
  ASSERT_TRUE(HistoryIsSlow(svc, id)) << "the seeded library answers too fast to hold the threads";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 16; ++i) slow.push_back(Open(svc.Port(), HistoryRequest(id, "Connection: close\r\n"), source));
  }
  std::this_thread::sleep_for(200ms);
  // A third address's short request runs beside theirs: it is answered
  // before any of theirs, and the service says it can take it.
  RawClient other(svc.Port(), 5s, "127.0.0.4");
  other.Send("GET /stat/asset/info/types/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  HttpReply ready = svc.Get("/readyz");
  ASSERT_TRUE(other.WaitClosed(60s));
  EXPECT_EQ(other.ReceivedStatus(), 200) << other.Received().substr(0, 300);
  size_t answered = 0;
  for (auto& c : slow) answered += c->PeerClosed() || !c->Received().empty() ? 1 : 0;
  EXPECT_EQ(answered, 0u) << "the third address waited for the others' long requests";
  EXPECT_EQ(ready.status, 200) << ready.body;
  for (auto& c : slow) {
    ASSERT_TRUE(c->WaitClosed(120s));
    EXPECT_EQ(c->ReceivedStatus(), 200) << c->Received().substr(0, 300);
  }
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
