// A rolling restart of three instances on the shared intake behind nginx
// (Debian's, with proxy_next_upstream for the GET routes) under a steady
// load of HTTP requests and asset events: each instance in turn is stopped,
// started again and waited for until ready. With SIGTERM no request fails
// and every event is stored once; the same with SIGKILL shows what the
// orderly stop buys (its losses are reported, not asserted).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>

#include "tests/comm/nats_fixture.h"
#include "tests/e2e/fault/fault_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_proxy.h"

namespace {

using namespace std::chrono_literals;

constexpr int kInstances = 3;
// Load per restart, after the restarted instance is ready again.
constexpr auto kLoadPerRestart = 2s;
// Room for a backlog of events on a busy machine (the test command runs
// beside this test); the orderly stop ends as soon as it is done.
constexpr int kDrainSecond = 5;

// nginx balancing over the instances' ports; each request's upstream
// addresses and statuses are logged.
class Balancer {
 public:
  explicit Balancer(const std::array<int, kInstances>& ports) {
    std::string upstreams;
    for (int p : ports) upstreams += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=2s;\n";
    proxy_ = std::make_unique<NginxProxy>(FreePort(), "  log_format upstreams '$status $upstream_addr $upstream_status $request_uri';\n"
                                                      "  access_log @DIR@/access.log upstreams;\n"
                                                      "  upstream vorl {\n" + upstreams + "    keepalive 16;\n  }\n"
                                                      "  server {\n    listen 127.0.0.1:@PORT@;\n"
                                                      "    location / {\n      proxy_pass http://vorl;\n"
                                                      "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                                                      "      proxy_next_upstream error timeout http_502 http_503;\n"
                                                      "      proxy_connect_timeout 1s;\n      proxy_read_timeout 10s;\n    }\n  }\n");
  }

  int Port() const { return proxy_->Port(); }
  std::string AccessLog() const { return proxy_->File("access.log"); }

 private:
  std::unique_ptr<NginxProxy> proxy_;
};

// Requests through the balancer on both statistics routes and the empty
// route, and asset events on the shared intake every 20 ms, until stopped.
class SteadyLoad {
 public:
  SteadyLoad(const PrivateStack& stack, int port, const Library& lib, const std::vector<std::string>& defs) {
    const std::string types = TypesTarget("vorl", lib.id);
    const std::string info = InfoTarget("vorl") + "?dbId=" + lib.id +
                             "&step=60&startTime=2000-01-01%2000:00:00&endTime=2100-01-01%2000:00:00";
    const std::string print = "/vorl/test/print";
    for (int t = 0; t < 3; ++t) {
      threads_.Start([this, port, t, types, info, print] {
        const std::string* targets[] = {&types, &info, &print};
        for (int i = t; !threads_.Stopping().load(); ++i) {
          const std::string& target = *targets[i % 3];
          HttpReply reply = HttpGet(port, target, "", 10s);
          bool ok = reply.status == 200 && (&target == &print || EnvelopeErrorNo(reply.body) == 200);
          std::lock_guard lock(mu_);
          ++requests_;
          if (!ok) failures_.push_back(target + ": " + std::to_string(reply.status) + " " + reply.error + " " +
                                       reply.body.substr(0, 200));
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    threads_.Start([this, url = stack.NatsUrl(), defs, id = lib.id] {
      EventPublisher publisher(url);
      for (int i = 0; !threads_.Stopping().load(); ++i) {
        const std::string& def = defs[i % defs.size()];
        if (publisher.Publish("asset.added", def, id) == NATS_OK) {
          std::lock_guard lock(mu_);
          ++published_[def];
        }
        std::this_thread::sleep_for(20ms);
      }
      publisher.Flush(5s);
    });
  }

  void Stop() { threads_.StopAndJoin(); }
  int Requests() const { return requests_; }
  const std::vector<std::string>& Failures() const { return failures_; }
  const std::map<std::string, int>& Published() const { return published_; }

 private:
  std::mutex mu_;
  int requests_ = 0;
  std::vector<std::string> failures_;
  std::map<std::string, int> published_;
  ThreadGroup threads_;  // last: joined before the counters go
};

struct RoundFigures {
  int requests = 0;
  int failed = 0;
  int retried = 0;  // requests nginx sent to a second instance
  int published = 0;
  int stored = 0;
  int lost = 0;        // published, never stored
  int duplicated = 0;  // stored more than once
  int64_t longest_stop_ms = 0;  // from the signal to the exit
  std::string failures;  // the first few
};

std::string Describe(const char* how, const RoundFigures& f) {
  return std::string("rolling restart with ") + how + ": " + std::to_string(f.requests) + " requests, " +
         std::to_string(f.failed) + " failed, " + std::to_string(f.retried) + " retried by nginx; " +
         std::to_string(f.published) + " events published, " + std::to_string(f.stored) + " stored, " +
         std::to_string(f.lost) + " lost, " + std::to_string(f.duplicated) + " stored twice; longest stop " +
         std::to_string(f.longest_stop_ms) + " ms";
}

class RollingRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int& p : ports_) p = FreePort();
    for (int i = 0; i < kInstances; ++i) StartInstance(i);
    balancer_ = std::make_unique<Balancer>(ports_);
  }

  void StartInstance(int i) {
    instances_[i].reset();
    instances_[i] = std::make_unique<ServiceProcess>(
        stack_, ServiceOptions{.db_name = default_db_,
                               .nats_settings = "  Queue: " + queue_ + "\n",
                               .extra_yaml = "Http:\n  DrainSecond: " + std::to_string(kDrainSecond) + "\n",
                               .port = ports_[i]});
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (HttpGet(ports_[i], "/readyz", "", 2s).status == 200) return;
    }
    FAIL() << "instance " << i << " not ready";
  }

  // One round: every instance in turn ended with `sig`, started again and
  // waited for, under the load.
  RoundFigures Round(int sig) {
    const std::vector<std::string> defs = {"d0", "d1", "d2", "d3", "d4", "d5"};
    Library lib = SeedLibrary(stack_, default_db_, defs, "items", 2);
    const size_t log_at = balancer_->AccessLog().size();
    SteadyLoad load(stack_, balancer_->Port(), lib, defs);
    std::this_thread::sleep_for(kLoadPerRestart);
    int64_t longest_stop_ms = 0;
    for (int i = 0; i < kInstances; ++i) {
      auto signalled = Clock::now();
      instances_[i]->Signal(sig);
      std::optional<int> status = instances_[i]->Wait(20s);
      longest_stop_ms = std::max<int64_t>(
          longest_stop_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count());
      EXPECT_EQ(status.value_or(-1), sig == SIGTERM ? 1 : 128 + SIGKILL);
      StartInstance(i);
      std::this_thread::sleep_for(kLoadPerRestart);
    }
    load.Stop();

    RoundFigures f;
    f.longest_stop_ms = longest_stop_ms;
    f.requests = load.Requests();
    f.failed = static_cast<int>(load.Failures().size());
    for (size_t i = 0; i < load.Failures().size() && i < 10; ++i) f.failures += load.Failures()[i] + "\n";
    for (const std::string& line : SplitLines(balancer_->AccessLog().substr(log_at))) {
      if (line.find(", ") != std::string::npos) ++f.retried;
    }
    // Stored once the instances have worked off their queues.
    std::map<std::string, int> stored;
    for (auto until = Clock::now() + 30s, last_change = Clock::now(); Clock::now() < until;) {
      std::map<std::string, int> now;
      for (const std::string& def : SnapshotDefIds(stack_, lib)) ++now[def];
      if (now != stored) {
        stored = now;
        last_change = Clock::now();
      } else if (Clock::now() - last_change > 1500ms) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    for (const auto& [def, n] : load.Published()) {
      f.published += n;
      f.stored += stored[def];
      f.lost += std::max(0, n - stored[def]);
      f.duplicated += std::max(0, stored[def] - n);
    }
    return f;
  }

  PrivateStack stack_;
  const std::string default_db_ = UniqueName("rolling");
  const std::string queue_ = UniqueName("rolling_q");
  std::array<int, kInstances> ports_{};
  std::array<std::unique_ptr<ServiceProcess>, kInstances> instances_;
  std::unique_ptr<Balancer> balancer_;
};

TEST_F(RollingRestart, NoFailedRequestNoLostEventWithSigtermLossesWithSigkill) {
  RoundFigures term = Round(SIGTERM);
  std::printf("%s\n", Describe("SIGTERM", term).c_str());
  RecordProperty("sigterm", Describe("SIGTERM", term));
  EXPECT_GT(term.requests, 100);
  EXPECT_GT(term.published, 100);
  EXPECT_EQ(term.failed, 0) << term.failures;
  EXPECT_EQ(term.lost, 0);
  EXPECT_EQ(term.duplicated, 0);

  RoundFigures kill = Round(SIGKILL);
  std::printf("%s\n", Describe("SIGKILL", kill).c_str());
  RecordProperty("sigkill", Describe("SIGKILL", kill));
  EXPECT_GT(kill.requests, 100);
  EXPECT_EQ(kill.duplicated, 0);  // a queue group hands each event to one member
}

}  // namespace
