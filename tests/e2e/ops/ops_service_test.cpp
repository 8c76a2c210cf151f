// The built service on a private stack: its exposition checked by promtool,
// a real Prometheus scraping it, and readiness following each server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/comm/nats_fixture.h"
#include "tests/e2e/fault/fault_fixture.h"
#include "tests/support/exposition.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

// Polls until done() holds or timeout passes; the last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  // The deadline is looked at only between calls: a slow done() is not interrupted and can run
  // past the timeout.
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    if (done()) return true;
  }
  // One last try, so that a condition that came true during the final sleep still counts, and
  // done() runs at least once even with a timeout of zero.
  return done();
}

// A refused or failed request gives an empty text, in which Value reads 0, so polling loops simply
// go on.
std::string Exposition(const ServiceProcess& svc) {
  HttpReply r = HttpGet(svc.Port(), "/metrics");
  return r.status == 200 ? r.body : std::string();
}

// A missing series also reads as 0. Checks that must tell "there at 0" from "absent" call
// SeriesValue directly.
double Value(const std::string& text, const std::string& series) { return SeriesValue(text, series).value_or(0); }

// The label holds the route pattern, not the requested path, so requests for known and unknown
// libraries add up in one series.
std::string TypesRoute() { return R"(route="/vorl/asset/info/types/:dbId")"; }

// A service on a stack of its own, with one seeded library of two
// definitions, an event publisher, and readiness reached.
struct Busy {
  // Member order matters: the service and the seeded library need the stack and the database name,
  // and destruction in reverse order ends the publisher and the service before their servers.
  PrivateStack stack;
  std::string db = UniqueName("ops");
  // The short MongoDB timeouts let operations fail within seconds once a test stops the server.
  ServiceProcess svc{stack, {.db_name = db, .mongo_query = "connectTimeoutMS=3000&serverSelectionTimeoutMS=2000"}};
  Library lib = SeedLibrary(stack, db, {"defA", "defB"}, "things", 3);
  EventPublisher pub{stack.NatsUrl()};

  // A timeout here is recorded as a failure but does not end the test, which goes on with an
  // unready service.
  Busy() { EXPECT_TRUE(WaitUntil([&] { return HttpGet(svc.Port(), "/readyz").status == 200; }, 60s)); }

  // `requests` answered count requests, and events: `stored` that store a
  // snapshot, one of an unknown library, one of an unknown definition, one
  // that is not JSON.
  void Drive(int requests, int stored) {
    // Even indexes add and odd ones remove, so 4 stored events are 2 of each. The tests that halve
    // `stored` need it to be even.
    for (int i = 0; i < requests; ++i) EXPECT_EQ(HttpGet(svc.Port(), TypesTarget(svc.Name(), lib.id)).status, 200);
    for (int i = 0; i < stored; ++i) {
      EXPECT_EQ(pub.Publish(i % 2 ? "asset.removed" : "asset.added", "defA", lib.id), NATS_OK);
    }
    EXPECT_EQ(pub.Publish("asset.added", "defA", "0123456789abcdef01234567"), NATS_OK);
    EXPECT_EQ(pub.Publish("asset.removed", "nodef", lib.id), NATS_OK);
    // The lone quote as definition id is what spoils the event's JSON. With the two events above,
    // this makes 3 drops: 2 on asset.added and 1 on asset.removed.
    EXPECT_EQ(pub.Publish("asset.added", "\"", lib.id), NATS_OK);
    // Flushing concerns the publisher's side only; the service may still be working on the events,
    // so callers poll its counters.
    EXPECT_EQ(pub.Flush(5s), NATS_OK);
  }
};

// No value when the shell could not be started or was ended by a signal. An empty optional never
// equals 0, so the caller's comparison fails then too.
std::optional<int> ExitStatus(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string InfoRoute() { return R"(route="/vorl/asset/info")"; }

TEST(OpsService, ExpositionOfABusyServiceCountsRightAndPassesPromtool) {
  Busy b;
  // Before any event or failure, every known label set is there at 0.
  {
    const std::string fresh = Exposition(b.svc);
    const std::string zeros[] = {
        R"(vorl_asset_events_dropped_total{reason="bad_json",subject="asset.added"})",
        R"(vorl_asset_events_dropped_total{reason="slow_consumer",subject="asset.removed"})",
        R"(vorl_asset_events_dropped_total{reason="mongodb_refused",subject="asset.added"})",
        R"(vorl_asset_events_stored_total{subject="asset.removed"})",
        R"(vorl_mongodb_errors_total{operation="find"})",
        R"(vorl_mongodb_errors_total{operation="insert"})",
        R"(vorl_mongodb_counts_total{outcome="error"})",
        R"(vorl_http_envelope_errors_total{error_no="500",)" + TypesRoute() + "}",
        R"(vorl_http_envelope_errors_total{error_no="500",)" + InfoRoute() + "}",
    };
    // Comparing the optional itself makes an absent series fail, which Value would hide as 0.
    for (const std::string& series : zeros) EXPECT_EQ(SeriesValue(fresh, series), 0.0) << series << "\n" << fresh;
  }
  const int requests = 5, stored = 4;
  b.Drive(requests, stored);
  // Failures answered in the envelope: HTTP 200, errorNo 500.
  const int unknown = 3;
  // These count twice: as requests with status 200, because the failure is only in the envelope,
  // and as envelope errors.
  for (int i = 0; i < unknown; ++i) {
    HttpReply r = HttpGet(b.svc.Port(), TypesTarget(b.svc.Name(), "0123456789abcdef01234567"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(EnvelopeErrorNo(r.body), 500) << r.body;
  }
  // One failure on the other route shows that envelope errors are counted by route: 1 here against
  // 3 there.
  EXPECT_EQ(EnvelopeErrorNo(HttpGet(b.svc.Port(), InfoTarget(b.svc.Name()) + "?step=x").body), 500);
  std::string text;
  // Events are handled asynchronously, so this polls until the stored ones and the malformed one
  // are counted. The last text fetched is the one that the checks below read.
  ASSERT_TRUE(WaitUntil(
      [&] {
        text = Exposition(b.svc);
        return Value(text, R"(vorl_asset_events_dropped_total{reason="bad_json",subject="asset.added"})") == 1 &&
               Value(text, R"(vorl_asset_events_stored_total{subject="asset.removed"})") == stored / 2 &&
               Value(text, R"(vorl_asset_events_stored_total{subject="asset.added"})") == stored / 2;
      },
      60s))
      << text;
  struct Want {
    std::string series;
    double value;
  };
  // With 5 requests, 3 unknown libraries and 4 stored events: 5 + 3 = 8 requests, 4 / 2 + 2 = 4
  // events received as added, and 4 / 2 + 1 = 3 as removed.
  const Want wants[] = {
      {R"(vorl_http_requests_total{method="GET",)" + TypesRoute() + R"(,status="200"})", requests + unknown},
      {R"(vorl_http_envelope_errors_total{error_no="500",)" + TypesRoute() + "}", unknown},
      {R"(vorl_http_envelope_errors_total{error_no="500",)" + InfoRoute() + "}", 1},
      {R"(vorl_http_request_duration_seconds_count{)" + TypesRoute() + "}", requests + unknown},
      {R"(vorl_asset_events_received_total{subject="asset.added"})", stored / 2 + 2},
      {R"(vorl_asset_events_received_total{subject="asset.removed"})", stored / 2 + 1},
      {R"(vorl_asset_events_dropped_total{reason="unknown_library",subject="asset.added"})", 1},
      {R"(vorl_asset_events_dropped_total{reason="unknown_definition",subject="asset.removed"})", 1},
      {"vorl_snapshot_store_duration_seconds_count", stored},
      {"vorl_nats_connected", 1},
      {"vorl_nats_reconnects_total", 0},
  };
  for (const Want& w : wants) EXPECT_EQ(Value(text, w.series), w.value) << w.series << "\n" << text;
  // An unknown library or definition is a drop, not a database error, so the find counter must
  // still be there at 0.
  EXPECT_EQ(SeriesValue(text, R"(vorl_mongodb_errors_total{operation="find"})"), 0.0) << text;
  EXPECT_EQ(SnapshotDefIds(b.stack, b.lib).size(), static_cast<size_t>(stored));
  // The process metrics are the service's own.
  ProcReading proc = ReadProc(b.svc.Pid());
  // The exposition was fetched before /proc was read, so the thread count may have moved a little
  // in between.
  EXPECT_NEAR(Value(text, "process_threads"), proc.threads, 2);
  EXPECT_GT(Value(text, "process_resident_memory_bytes"), 0);

  TempDir dir;
  WriteFile(dir / "exposition.txt", text);
  // promtool reads the exposition on standard input; its findings go to a file so that a failure
  // can show them.
  EXPECT_EQ(ExitStatus(std::string(VORL_PROMTOOL) + " check metrics < " + (dir / "exposition.txt") + " > " +
                       (dir / "promtool.out") + " 2>&1"),
            0)
      << ReadFile(dir / "promtool.out") << "\n" << text;
}

// A Prometheus server of its own on a free port, scraping one target every
// second; stopped with its data when the object goes.
class Prometheus {
 public:
  explicit Prometheus(int target_port) : port_(FreePort()) {
    WriteFile(dir_ / "prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                       "scrape_configs:\n  - job_name: vorl\n    static_configs:\n"
                                       "      - targets: ['127.0.0.1:" +
                                           std::to_string(target_port) + "']\n");
    // The child writes to this file through its standard output and error; the parent closes its
    // own descriptor once the child has been spawned.
    int log = ::open((dir_ / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = SpawnChild({VORL_PROMETHEUS, "--config.file=" + (dir_ / "prometheus.yml"),
                       "--storage.tsdb.path=" + (dir_ / "data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                      dir_.Path().string(), ChildEnv(), log, log);
    ::close(log);
  }
  // Asks the server to stop, gives it about 10 s (100 waits of 100 ms), then kills it. The data
  // directory goes afterwards, since members are destroyed after this body.
  ~Prometheus() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    // 0 means that the child is still running. If the loop above already reaped it, waitpid
    // returns -1 here and no signal goes to a pid that may have been reused.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would stop the same process a second time, so the object stays its single owner.
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The value of an instant query with one result; nothing when it has none.
  std::optional<double> Query(const std::string& expr) const {
    HttpReply r = HttpGet(port_, "/api/v1/query?query=" + QueryEscape(expr), "", 5s);
    if (r.status != 200) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec) return std::nullopt;
    const auto* result = v.at_pointer("/data/result").if_array();
    // Several results count as none, which is why the tests wrap series that differ by label in
    // sum().
    if (!result || result->size() != 1) return std::nullopt;
    // Prometheus answers a sample as a pair of timestamp and value, with the value as a string,
    // hence index 1 and stod.
    return std::stod(std::string((*result)[0].at_pointer("/value/1").as_string()));
  }
  std::string Log() const { return ReadFile(dir_ / "prometheus.log"); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(OpsService, PrometheusScrapesTheServiceAndSeesItsCountersMove) {
  Busy b;
  Prometheus prom(b.svc.Port());
  // No answer yet is an empty optional, which differs from 1.0, so this waits through startup and
  // the first successful scrape.
  ASSERT_TRUE(WaitUntil([&] { return prom.Query(R"(up{job="vorl"})") == 1.0; }, 90s)) << prom.Log();

  const std::string requests_expr =
      R"(sum(vorl_http_requests_total{method="GET",)" + TypesRoute() + R"(,status="200"}))";
  const std::string received_expr = "sum(vorl_asset_events_received_total)";
  const std::string stored_expr = "sum(vorl_asset_events_stored_total)";
  const std::string dropped_expr = "sum(vorl_asset_events_dropped_total)";
  // sum() over no series has no result at all, so a counter that has not appeared yet starts from
  // 0.
  auto now = [&](const std::string& expr) { return prom.Query(expr).value_or(0); };
  // Scraped once already: the series this test moves are there or absent.
  double requests0 = now(requests_expr), received0 = now(received_expr), stored0 = now(stored_expr),
         dropped0 = now(dropped_expr);

  const int requests = 7, stored = 6;
  b.Drive(requests, stored);
  struct Want {
    const std::string& expr;
    double value;
  };
  // Targets are relative to the values read before the load. With 6 stored events, received grows
  // by 6 + 3 = 9, stored by 6 and dropped by 3.
  const Want wants[] = {{requests_expr, requests0 + requests},
                        {received_expr, received0 + stored + 3},
                        {stored_expr, stored0 + stored},
                        {dropped_expr, dropped0 + 3}};
  for (const Want& w : wants) {
    // A new count shows only after the next scrape, so this polls. The match is exact: a counter
    // that settles above its target runs into the timeout.
    EXPECT_TRUE(WaitUntil([&] { return now(w.expr) == w.value; }, 60s))
        << w.expr << " is " << now(w.expr) << ", not " << w.value;
  }
  EXPECT_EQ(prom.Query(R"(up{job="vorl"})"), 1.0);
  EXPECT_EQ(prom.Query("vorl_nats_connected"), 1.0);
  EXPECT_GT(now("process_resident_memory_bytes"), 0);
}

// One service process lives through both outages. Each server is back and readiness restored
// before the next one stops, so the "down" list names a single server.
TEST(OpsService, ReadinessFollowsEachServerWithoutARestart) {
  Busy b;
  struct Case {
    const char* server;
    const char* stop;
    const char* start;
  };
  const Case cases[] = {{"mongodb", "stop-mongo", "start-mongo"}, {"nats", "stop-nats", "start-nats"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ASSERT_EQ(b.stack.Run(c.stop), 0);
    HttpReply ready;
    EXPECT_TRUE(WaitUntil(
        [&] {
          ready = HttpGet(b.svc.Port(), "/readyz", "", 5s);
          return ready.status == 503;
        },
        60s));
    EXPECT_EQ(ready.body, std::string(R"({"status":"unready","down":[")") + c.server + "\"]}");
    // Health stays 200 while readiness is 503: losing a server must not make the process look
    // dead.
    EXPECT_EQ(HttpGet(b.svc.Port(), "/healthz", "", 5s).status, 200);
    std::string text = Exposition(b.svc);
    if (std::string(c.server) == "nats") {
      EXPECT_EQ(Value(text, "vorl_nats_connected"), 0) << text;
    } else {
      // An event while MongoDB is away is dropped, and the failed find counted.
      EXPECT_EQ(b.pub.Publish("asset.added", "defA", b.lib.id), NATS_OK);
      EXPECT_TRUE(WaitUntil(
          [&] {
            text = Exposition(b.svc);
            return Value(text, R"(vorl_asset_events_dropped_total{reason="mongodb_error",subject="asset.added"})") == 1;
          },
          60s))
          << text;
      // Exactly 1, for the one event: the readiness polls made during the outage must not raise
      // the find counter.
      EXPECT_EQ(Value(text, R"(vorl_mongodb_errors_total{operation="find"})"), 1) << text;
    }

    ASSERT_EQ(b.stack.Run(c.start), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
          ready = HttpGet(b.svc.Port(), "/readyz", "", 5s);
          return ready.status == 200;
        },
        90s))
        << ready.body;
    EXPECT_EQ(ready.body, R"({"status":"ready","down":[]})");
    if (std::string(c.server) == "nats") {
      text = Exposition(b.svc);
      EXPECT_EQ(Value(text, "vorl_nats_connected"), 1) << text;
      // At least 1 rather than exactly 1, since a client may need more than one reconnection while
      // the server comes back.
      EXPECT_GE(Value(text, "vorl_nats_reconnects_total"), 1) << text;
    }
  }
  // Recovery must have happened in the same process, not through an exit.
  EXPECT_TRUE(b.svc.Running());
}

}  // namespace
