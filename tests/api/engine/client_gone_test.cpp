// A chain on the handler pool learns that its client has gone: the
// request's context is cancelled on a close or a reset, and only then.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api/engine/request_log.h"
#include "api/engine/trusted_proxies.h"
#include "tests/api/engine/http_fixture.h"

namespace {

using namespace std::chrono_literals;
using api::engine::RequestContext;

// A route that waits up to 5 s for its context to be cancelled and
// reports whether it was.
struct WaitingRoute {
  std::shared_ptr<api::engine::Engine> engine = std::make_shared<api::engine::Engine>();
  std::promise<bool> cancelled;
  std::promise<void> started;

  WaitingRoute() {
    engine->Use(api::engine::RequestLog());
    engine->Root().GET("/wait", {[this](RequestContext& c) {
                         started.set_value();
                         bool gone = c.Cancellation() && c.Cancellation()->WaitFor(5s);
                         cancelled.set_value(gone);
                         c.Data(200, "text/plain", "done");
                       }});
    engine->Root().GET("/quick", {[](RequestContext& c) { c.Data(200, "text/plain", "here"); }}, api::engine::Runs::kInline);
  }
};

TEST(ClientGone, CancelsTheContextOnlyWhenTheClientHasGone) {
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string quick = "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;  // before the chain starts
    enum { kClose, kReset, kHalfClose, kStay } then;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"closed", wait, Case::kClose, true},
      {"reset", wait, Case::kReset, true},
      {"half-closed", wait, Case::kHalfClose, true},
      {"a next request already sent, then half-closed", wait + quick, Case::kHalfClose, false},
      {"still there", wait, Case::kStay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture out;
    WaitingRoute route;
    TestServer server(route.engine);
    auto client = std::make_unique<RawClient>(server.Port());
    ASSERT_TRUE(client->Connected());
    client->Send(c.sent);
    ASSERT_EQ(route.started.get_future().wait_for(10s), std::future_status::ready);
    if (c.then == Case::kClose) client.reset();
    if (c.then == Case::kReset) {
      client->Abort();
      client.reset();
    }
    if (c.then == Case::kHalfClose) client->ShutdownWrite();
    auto cancelled = route.cancelled.get_future();
    // A context not cancelled makes the route wait its 5 s.
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), c.cancelled);
    if (!c.cancelled) {
      // Answered, and a next request on the connection is served.
      if (c.then == Case::kStay) client->Send(quick);
      ASSERT_TRUE(client->WaitClosed(10s));
      EXPECT_NE(client->Received().find("done"), std::string::npos) << client->Received();
      EXPECT_NE(client->Received().find("here"), std::string::npos) << client->Received();
    } else if (client) {
      // Nothing is answered to a client that has gone.
      ASSERT_TRUE(client->WaitClosed(10s));
      EXPECT_EQ(client->Received(), "");
    }
    // The request log names it with its own status.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline && out.Text().find(" /wait\n") == std::string::npos;)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(out.Text().find(c.cancelled ? " | 499 | " : " | 200 | "), std::string::npos) << out.Text();
  }
}

TEST(TrustedProxies, AddressesAndRanges) {
  auto [trusted, err] = api::engine::TrustedProxies::Parse("10.0.0.0/8, 192.168.1.7 2001:db8::/32,::1  ::ffff:172.16.0.1");
  ASSERT_FALSE(err) << err.Message();
  struct Case {
    const char* ip;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.1", false},     {"192.168.1.7", true},
      {"192.168.1.8", false},   {"2001:db8::1", true},    {"2001:db9::1", false},  {"::1", true},
      {"::2", false},           {"fe80::1%eth0", false},  {"::ffff:10.1.1.1", true}, {"172.16.0.1", true},
      {"2001:db8::1%eth0", true}, {"not an address", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted->Trusts(std::string_view(c.ip)), c.trusted) << c.ip;
  for (const char* bad : {"10.0.0.0/33", "proxy.lan", "10.0.0.1/", "1.2.3.4/8x", "::1/129"}) {
    EXPECT_TRUE(api::engine::TrustedProxies::Parse(std::string("127.0.0.1, ") + bad).err) << bad;
  }
  // A list that names nothing would trust nobody while it looks set.
  for (const char* empty : {"", " ", ",", " , \t"}) {
    auto [none, none_err] = api::engine::TrustedProxies::Parse(empty);
    EXPECT_TRUE(none_err) << '"' << empty << '"';
    EXPECT_EQ(none, nullptr);
  }
}

// IPv4-mapped ranges and addresses stand for their IPv4 form, as peers are
// compared in it.
TEST(TrustedProxies, MappedRangesMatchTheirIPv4Peers) {
  struct Case {
    const char* list;
    std::vector<const char*> trusted, untrusted;
  };
  const std::vector<Case> cases = {
      {"::ffff:127.0.0.0/104", {"127.0.0.1", "127.255.0.9", "::ffff:127.0.0.1"}, {"128.0.0.1", "::1"}},
      {"::ffff:7f00:1/128", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2"}},
      {"::ffff:7f00:1", {"127.0.0.1"}, {"127.0.0.2"}},
      {"::ffff:0:0/96", {"127.0.0.1", "10.1.2.3"}, {"::1", "2001:db8::1"}},
      {"::/0", {"127.0.0.1", "::1", "2001:db8::1"}, {}},
      {"2001:db8::/32", {"2001:db8::1"}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto [trusted, err] = api::engine::TrustedProxies::Parse(c.list);
    ASSERT_FALSE(err) << err.Message();
    for (const char* ip : c.trusted) EXPECT_TRUE(trusted->Trusts(std::string_view(ip))) << ip;
    for (const char* ip : c.untrusted) EXPECT_FALSE(trusted->Trusts(std::string_view(ip))) << ip;
    for (const char* ip : c.trusted) EXPECT_TRUE(trusted->Trusts(boost::asio::ip::make_address(ip))) << ip;
  }
}

}  // namespace
