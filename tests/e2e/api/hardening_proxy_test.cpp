// The built service behind proxies: forwarding headers logged and believed
// only from trusted proxies, and each client behind nginx with shares of its
// own.

#include "tests/e2e/api/hardening_support.h"

namespace {

using namespace hardening;
using namespace std::chrono_literals;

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

TEST(Hardening, BehindNginxEachClientHasItsOwnShares) {
  // One client's 60 slow requests through the proxy fill its shares of the
  // queue, the threads and (past 20) the connections of one address; the
  // proxy's connections have a bound of their own.
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 4\n  maxQueued: 64\n  maxQueuedPerClient: 16\n"
                                               "  maxConnsPerClient: 20\n  trustedProxies: \"127.0.0.1\"\n" +
                                               kSlowHistory});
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

}  // namespace
