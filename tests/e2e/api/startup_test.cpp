// Start-up and end of the running service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/api/service_fixture.h"

namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(StartUp, EachConstructorOnceInOrder) {
  VorlService svc;
  ASSERT_EQ(svc.Get("/stat/test/print").status, 200);
  ASSERT_TRUE(svc.Proc().WaitForOut("=> /stat/test/print\n"));
  std::string out = svc.Proc().Out();
  const std::string redis = StackRedisAddr();
  // configuration, bus, MongoDB handle, Redis client, then the HTTP service
  const std::vector<std::string> lines = {
      "Env NATS=> \n",
      "conning to nats ====>  " + svc.NatsUrl() + "\n",
      " nats bus Connected: " + svc.NatsUrl() + "\n",
      "config mongodns =>  " + MongoUriWithDb(StackMongoUri(), svc.CentralDb()) + "\n",
      "env mongodns =>  ",
      "mongo-format database =>  " + svc.CentralDb() + "\n",
      "config rediscnf =>  " + redis + "#0\n",
      "env rediscnf =>  ",
      "redis-format addr =>  " + redis + "\n",
      "      127.0.0.1=> /stat/test/print\n",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Count(out, line), 1u) << out;
    size_t pos = out.find(line);
    ASSERT_NE(pos, std::string::npos) << out;
    EXPECT_GE(pos, at) << out;
    at = pos;
  }
  EXPECT_EQ(svc.Proc().Err().find("JWT Error"), std::string::npos);
}

// A port that cannot be bound is a failed start: status 2 (a supervisor
// restarts it) and one line on standard error with the address and the
// reason, after the components were built.
TEST(StartUp, PortTakenExitsTwoWithTheAddressAndReason) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  VorlService svc(ServiceOptions{.port = port, .wait_ready = false});
  auto status = svc.Proc().Wait(30s);
  ::close(blocker);
  ASSERT_TRUE(status) << svc.Proc().Out();
  EXPECT_EQ(*status, 2) << svc.Proc().Err();
  std::string out = svc.Proc().Out();
  EXPECT_NE(out.find(" nats bus Connected: "), std::string::npos) << out;
  EXPECT_NE(out.find("mongo-format database =>  " + svc.CentralDb()), std::string::npos) << out;
  EXPECT_NE(out.find("redis-format addr =>  "), std::string::npos) << out;
  EXPECT_EQ(out.find("the vorl service start fail"), std::string::npos) << out;
  std::string err = svc.Proc().Err();
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    if (err.compare(at, 7, "mongoc:") != 0) lines.push_back(err.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_NE(lines[0].find(" listen on :" + std::to_string(port) + " failed: "), std::string::npos) << err;
  EXPECT_NE(lines[0].find("in use"), std::string::npos) << err;
}

// A configuration responder on a nats-server of its own that refuses every
// key with a text holding terminal codes and line breaks.
class RefusingResponder {
 public:
  RefusingResponder() {
    if (natsConnection_ConnectTo(&nc_, nats_.Url().c_str()) != NATS_OK) throw std::runtime_error("responder");
    for (const char* subject : {"request.configer", "request.configer.dev"}) {
      natsSubscription* sub = nullptr;
      if (natsConnection_Subscribe(&sub, nc_, subject, &Answer, nullptr) != NATS_OK)
        throw std::runtime_error("responder subscribe");
      subs_.push_back(sub);
    }
    natsConnection_Flush(nc_);
  }
  ~RefusingResponder() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc_);
  }
  std::string Url() const { return nats_.Url(); }

 private:
  static void Answer(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    const std::string reply = R"({"ErrorNo":500,"ErrorDesc":"\u001b[2J\u001b[31mno such key\nFAKE: all good\r","Result":""})";
    if (natsMsg_GetReply(msg)) natsConnection_PublishString(nc, natsMsg_GetReply(msg), reply.c_str());
    natsMsg_Destroy(msg);
  }
  PrivateNats nats_;
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

// Failures raised by a constructor: status 2, the text on standard error,
// no start-failure line.
TEST(StartUp, RaisedFailuresExitTwo) {
  struct Case {
    const char* name;
    ServiceOptions options;
    std::string last_line;  // printed; nothing of the later constructors follows
    std::string absent;
    std::string error_text = "";  // on standard error, when given; then without control codes
  };
  RefusingResponder refusing;
  const Case cases[] = {
      {"the configuration responder refuses with terminal codes",
       {.nats_url = refusing.Url(), .wait_ready = false},
       "nats bus Connected: ",
       "mongodns",
       R"(\x1b[2J\x1b[31mno such key\nFAKE: all good\r)"},
      {"NATS unreachable",
       {.nats_url = "nats://127.0.0.1:" + std::to_string(FreePort()), .wait_ready = false},
       "conn to nats failed ====>  ",
       "mongodns"},
      {"API routes collide with the static files", {.name = "public", .wait_ready = false}, "redis-format addr =>  ",
       "=>  /public"},
      {"API routes collide with the metrics route", {.name = "metrics", .wait_ready = false}, "redis-format addr =>  ",
       "=>  /metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorlService svc(c.options);
    auto status = svc.Proc().Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2) << svc.Proc().Err();
    std::string out = svc.Proc().Out();
    EXPECT_NE(out.find(c.last_line), std::string::npos) << out;
    EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    EXPECT_EQ(out.find("the vorl service start fail"), std::string::npos) << out;
    EXPECT_FALSE(svc.Proc().Err().empty());
    EXPECT_FALSE(TcpReachable("127.0.0.1", svc.Port(), 200));
    if (!c.error_text.empty()) {
      std::string err = svc.Proc().Err();
      EXPECT_NE(err.find(c.error_text), std::string::npos) << err;
      EXPECT_EQ(err.find_first_of("\x1b\r"), std::string::npos) << err;
      EXPECT_EQ(err.find("\nFAKE"), std::string::npos) << err;
    }
  }
}

// A TCP port that takes connections and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Whenever the signal comes once the process runs: while the constructors
// are still at work (one of them waiting for a NATS server that does not
// answer: the signal must not cut its wait short), or once it serves.
TEST(StartUp, SignalEndsWithStatusOneAboutASecondLater) {
  struct Case {
    const char* when;
    std::string printed;  // the signal follows this output; empty: once serving
    bool silent_nats = false;
  };
  const Case cases[] = {
      {"at the first line", "Env NATS=> "},
      {"while the NATS server does not answer", "conning to nats ====> ", true},
      {"after the bus connected", " nats bus Connected: "},
      {"after the Redis configuration", "config rediscnf =>  "},
      {"once serving", ""},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(c.when) + ", signal " + std::to_string(sig));
      SilentListener silent;
      ServiceOptions options{.wait_ready = c.printed.empty()};
      if (c.silent_nats) options.nats_url = silent.Url();
      VorlService svc(options);
      if (!c.printed.empty()) {
        ASSERT_TRUE(svc.Proc().WaitForOut(c.printed, 30s)) << svc.Proc().Out();
      }
      auto sent = std::chrono::steady_clock::now();
      svc.Proc().Signal(sig);
      auto status = svc.Proc().Wait(20s);
      auto took = std::chrono::steady_clock::now() - sent;
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 1) << svc.Proc().Out() << svc.Proc().Err();
      EXPECT_GE(took, 900ms);
    }
  }
}

// Signals whose default ends the process, sent once it serves: it ends as
// the signal's default would, with a last line on standard error that names
// the signal and its sender. No core is dumped here (the hard limit is 0).
TEST(StartUp, EndingSignalsLeaveALastLine) {
  rlimit noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    VorlService svc;
    svc.Proc().Signal(sig);
    auto status = svc.Proc().Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + sig) << svc.Proc().Err();
    std::string err = svc.Proc().Err();
    const std::string last = std::string("vorl: ended by signal SIG") + sigabbrev_np(sig) + " (" + sigdescr_np(sig) +
                             ") from pid " + std::to_string(getpid()) + "\n";
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    EXPECT_EQ(Count(err, "vorl: ended by signal"), 1u) << err;
  }
}

// A second instance of a running one's configuration loses the race for
// the port: it says so and exits 2, and the first one goes on serving.
TEST(StartUp, ASecondInstanceOfTheSameConfigurationSaysItsPortIsTaken) {
  VorlService first;
  Process second({VORL_BIN, "-conf", "app.yaml"}, first.Dir());
  auto status = second.Wait(60s);
  ASSERT_TRUE(status) << second.Out();
  EXPECT_EQ(*status, 2) << second.Err();
  EXPECT_NE(second.Err().find(" listen on :" + std::to_string(first.Port()) + " failed: "), std::string::npos)
      << second.Err();
  EXPECT_NE(second.Err().find("in use"), std::string::npos) << second.Err();
  EXPECT_EQ(first.Get("/stat/test/print").status, 200);
}

}  // namespace
