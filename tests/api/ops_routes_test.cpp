// The operator's routes and the request metrics on a real engine, without
// servers behind the readiness.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <latch>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/ops.h"
#include "comm/error.h"
#include "metrics/metrics.h"
#include "tests/api/engine/http_fixture.h"
#include "tests/support/exposition.h"

namespace {

using api::engine::RequestContext;

// Serves the operator's routes and three small test routes over a real connection. The routes go
// into the engine before the server is made from it. The engine is declared first, so the server
// is destroyed before this struct lets go of its share of the engine.
struct OpsServer {
  std::shared_ptr<api::engine::Engine> engine = api::NewHttpEngine("k");
  std::unique_ptr<TestServer> server;

  // With the default argument no probe and no pool are given, which the readiness test uses as its
  // "everything down" case.
  explicit OpsServer(api::ReadinessOptions readiness = {}) {
    api::RegOpsRoutes(*engine, std::move(readiness));
    engine->Root().GET("/ops_test/items/:id", {[](RequestContext& c) { c.Data(200, "text/plain", c.Param("id")); }});
    engine->Root().POST("/ops_test/fail", {[](RequestContext& c) { c.Data(418, "text/plain", "no"); }});
    engine->Root().GET("/ops_test/answer/:status",
                       {[](RequestContext& c) { c.Data(std::stoi(c.Param("status")), "text/plain", "as asked"); }});
    server = std::make_unique<TestServer>(engine);
  }
  // A wrong status or content type is noted as a failure but does not stop the caller, which then
  // goes on with whatever body came back.
  std::string Metrics() {
    Reply r = server->Do("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }
};

// A series absent from the text reads as 0. One that first appears between two scrapes therefore
// moves by its full value, and a misspelt name fails against any non-zero expectation.
double Value(const std::string& text, const std::string& series) { return SeriesValue(text, series).value_or(0); }

// Expectations are differences between two scrapes, so counts left by other tests in the same
// process do not matter.
TEST(OpsRoutes, RequestsCountedByRoutePatternNotRawPath) {
  OpsServer s;
  std::string before = s.Metrics();
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool kept_connection = false;  // on one connection, so on one network thread
  };
  // The three item requests differ in id and query string but match one pattern, so they must add
  // 3 to one series. The two paths without a route share "unmatched", and BREW lands there too,
  // with its method folded to "OTHER".
  const Case cases[] = {
      {"GET", "/ops_test/items/1", 200},
      {"GET", "/ops_test/items/2", 200},
      {"GET", "/ops_test/items/three?x=1", 200},
      {"POST", "/ops_test/fail", 418},
      {"GET", "/ops_test/nowhere/1", 404},
      {"GET", "/ops_test/nowhere/2", 404},
      {"BREW", "/ops_test/items/1", 404},
      // One route with two statuses on the same thread.
      {"GET", "/ops_test/answer/200", 200, true},
      {"GET", "/ops_test/answer/503", 503, true},
      {"GET", "/ops_test/answer/503", 503, true},
      {"GET", "/ops_test/answer/200", 200, true},
      {"GET", "/ops_test/answer/201", 201, true},
  };
  // One client serves the last five cases. Its statuses run 200, 503, 503, 200, 201, so going back
  // to 200 after 503 would show a recorder that had stuck to the latest status of the route.
  Client kept(s.server->Port());
  for (const Case& c : cases) {
    Reply r = c.kept_connection ? kept.Do(c.method, c.target) : s.server->Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
  }
  // The two bodies are exactly one scrape apart, whether or not a scrape counts itself, hence the
  // 1 expected for the /metrics route.
  std::string after = s.Metrics();
  struct Want {
    std::string series;
    double moved;
  };
  const Want wants[] = {
      {R"(vorl_http_requests_total{method="GET",route="/ops_test/items/:id",status="200"})", 3},
      {R"(vorl_http_requests_total{method="POST",route="/ops_test/fail",status="418"})", 1},
      {R"(vorl_http_requests_total{method="GET",route="unmatched",status="404"})", 2},
      {R"(vorl_http_requests_total{method="OTHER",route="unmatched",status="404"})", 1},
      {R"(vorl_http_request_duration_seconds_count{route="/ops_test/items/:id"})", 3},
      {R"(vorl_http_requests_total{method="GET",route="/ops_test/answer/:status",status="200"})", 2},
      {R"(vorl_http_requests_total{method="GET",route="/ops_test/answer/:status",status="503"})", 2},
      {R"(vorl_http_requests_total{method="GET",route="/ops_test/answer/:status",status="201"})", 1},
      {R"(vorl_http_request_duration_seconds_count{route="/ops_test/answer/:status"})", 5},
      // The scrape before this one counts as well.
      {R"(vorl_http_requests_total{method="GET",route="/metrics",status="200"})", 1},
  };
  // Exact comparison of doubles holds here because the counts are small whole numbers.
  for (const Want& w : wants) EXPECT_EQ(Value(after, w.series) - Value(before, w.series), w.moved) << w.series;
  // Raw paths never become labels.
  EXPECT_EQ(after.find("/ops_test/items/1"), std::string::npos);
  // No registered route contains this word, so it could reach the text only from a raw request
  // path.
  EXPECT_EQ(after.find("nowhere"), std::string::npos);
}

TEST(OpsRoutes, HealthAlwaysReadinessNamesWhatIsDown) {
  // Both routes are asked of the same server: /healthz must answer 200 with an empty list while
  // /readyz answers 503, so the missing dependencies must not leak into health.
  OpsServer s;  // no NATS probe, no MongoDB pool
  Reply health = s.server->Do("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","down":[]})");
  Reply ready = s.server->Do("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(ready.body, R"({"status":"unready","down":["nats","mongodb"]})");

  // The probe captures this flag by reference, so it has to outlive the server and is declared
  // before it.
  bool nats = false;
  OpsServer half({.nats_up = [&] { return nats; }});
  EXPECT_EQ(half.server->Do("GET", "/readyz").body, R"({"status":"unready","down":["nats","mongodb"]})");
  // Flipping the flag between two requests to one server shows that the probe is asked anew for
  // each request and its first answer is not kept. MongoDB stays listed since no pool was given.
  nats = true;
  EXPECT_EQ(half.server->Do("GET", "/readyz").body, R"({"status":"unready","down":["mongodb"]})");

  // The intake is named only when its probe is given and says down.
  bool intake = false;
  // NATS is held up so that the intake alone changes. The comparison is on the whole body, which
  // also fixes the order of the names: mongodb comes before intake.
  OpsServer with_intake({.nats_up = [] { return true; }, .intake_up = [&] { return intake; }});
  EXPECT_EQ(with_intake.server->Do("GET", "/readyz").body, R"({"status":"unready","down":["mongodb","intake"]})");
  intake = true;
  EXPECT_EQ(with_intake.server->Do("GET", "/readyz").body, R"({"status":"unready","down":["mongodb"]})");
}

TEST(OpsRoutes, ServiceNamesThatTakeTheOperatorsPathsAreRefused) {
  struct Case {
    const char* name;
    bool refused;
  };
  // A name is refused when its first path segment equals an operator's route: "metrics/v1"
  // collides, "v1/metrics" does not. A longer word such as "healthzx" and another case such as
  // "Metrics" pass, and so does the empty name.
  const Case cases[] = {{"healthz", true}, {"readyz", true},  {"metrics", true},   {"metrics/v1", true},
                        {"vorl", false},   {"", false},       {"healthzx", false}, {"v1/metrics", false},
                        {"Metrics", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      // Caught by hand instead of with EXPECT_THROW so that the message can be checked as well. An
      // exception of another type escapes the block and fails the test.
      try {
        api::CheckServiceName(c.name);
        ADD_FAILURE() << "accepted";
      } catch (const comm::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("collides with the route /"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(api::CheckServiceName(c.name));
    }
  }
}

// Recorded on one thread, so that the thread's table of request series is
// the one that answers every time after the first.
TEST(OpsMetrics, EachRecordingLandsInItsOwnSeries) {
  using std::chrono::milliseconds;
  // One list holds both kinds, so requests and counts can be interleaved in a single order. Each
  // kind leaves the other's field at its default.
  struct Recording {
    enum Kind { kRequest, kCount } kind;
    int status = 0;   // of a request
    bool ok = false;  // of a count
  };
  // The statuses go 200, 503, 503, 200, 404, so the thread returns to a series it has already
  // used. The totals are 2, 2 and 1 by status and 5 for the route's duration count.
  const Recording recordings[] = {
      {Recording::kRequest, 200}, {Recording::kRequest, 503}, {Recording::kRequest, 503},
      {Recording::kRequest, 200}, {Recording::kRequest, 404}, {Recording::kCount, 0, true},
      {Recording::kCount, 0, false}, {Recording::kCount, 0, false},
  };
  struct Want {
    std::string series;
    double moved;
  };
  const std::string route = R"(route="/ops_metrics/one/:id")";
  const Want wants[] = {
      {R"(vorl_http_requests_total{method="GET",)" + route + R"(,status="200"})", 2},
      {R"(vorl_http_requests_total{method="GET",)" + route + R"(,status="503"})", 2},
      {R"(vorl_http_requests_total{method="GET",)" + route + R"(,status="404"})", 1},
      {"vorl_http_request_duration_seconds_count{" + route + "}", 5},
      {R"(vorl_mongodb_counts_total{outcome="ok"})", 1},
      {R"(vorl_mongodb_counts_total{outcome="error"})", 2},
      {R"(vorl_mongodb_count_duration_seconds_count{outcome="ok"})", 1},
      {R"(vorl_mongodb_count_duration_seconds_count{outcome="error"})", 2},
  };
  std::string before = metrics::Exposition();
  for (const Recording& r : recordings) {
    if (r.kind == Recording::kRequest) {
      metrics::HttpRequest("GET", "/ops_metrics/one/:id", r.status, milliseconds(1));
    } else {
      // Just the outcome varies between calls, so one success and two failures must separate into
      // the "ok" and "error" series.
      metrics::CountMade(r.ok, 1, 0.001);
    }
  }
  std::string after = metrics::Exposition();
  for (const Want& w : wants) EXPECT_EQ(Value(after, w.series) - Value(before, w.series), w.moved) << w.series;
}

// Requests recorded on several threads, some of them ended before the
// scrape, show in one series each, their latencies in the buckets whose
// bound they do not pass.
TEST(OpsMetrics, RequestsOfEveryThreadAddUp) {
  using std::chrono::microseconds;
  struct Recording {
    const char* method;
    int status;
    int64_t took_us;
  };
  // Latencies sit on and right beside bucket bounds: 250 us still belongs to le="0.00025" while
  // 251 us does not, 1000 us belongs to le="0.001", and 20 s passes the largest finite bound and
  // shows in "+Inf" alone.
  const Recording recordings[] = {
      {"GET", 200, 100},     {"GET", 200, 250},     {"GET", 200, 251},   {"POST", 201, 999},
      {"GET", 404, 1000},    {"GET", 200, 2600000}, {"BREW", 200, 10000}, {"GET", 200, 20000000},
  };
  const std::string route = R"(route="/ops_threads/:id")";
  struct Want {
    std::string series;
    double moved;
  };
  // Each figure is one thread's share times three threads. Buckets are cumulative: 100 and 250 us
  // give 2, 251 makes 3, 999 and 1000 make 5, 10000 makes 6, 2.6 s makes 7 and 20 s makes 8. The
  // latencies add up to 22612600 us, which is the 22.6126 s of the sum.
  const Want wants[] = {
      {R"(vorl_http_requests_total{method="GET",)" + route + R"(,status="200"})", 5 * 3},
      {R"(vorl_http_requests_total{method="POST",)" + route + R"(,status="201"})", 3},
      {R"(vorl_http_requests_total{method="GET",)" + route + R"(,status="404"})", 3},
      {R"(vorl_http_requests_total{method="OTHER",)" + route + R"(,status="200"})", 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="0.00025"})", 2 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="0.0005"})", 3 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="0.001"})", 5 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="0.01"})", 6 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="2.5"})", 6 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="5"})", 7 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="10"})", 7 * 3},
      {"vorl_http_request_duration_seconds_bucket{" + route + R"(,le="+Inf"})", 8 * 3},
      {"vorl_http_request_duration_seconds_count{" + route + "}", 8 * 3},
      {"vorl_http_request_duration_seconds_sum{" + route + "}", 22.6126 * 3},
  };
  // Safe to run on several threads at once as far as the list goes, since the recordings are const
  // and are just read.
  auto record = [&] {
    for (const Recording& r : recordings)
      metrics::HttpRequest(r.method, "/ops_threads/:id", r.status, microseconds(r.took_us));
  };
  const std::string before = metrics::Exposition();
  // Two threads with their tables at once; one ends, a third takes the
  // table it left and ends too, and the scrape comes while one still runs.
  std::latch recorded(2), scraped(1);
  // Waiting on the latch after recording keeps this thread alive until the other has recorded too,
  // so neither can reuse a table the other has left.
  std::thread ended([&] {
    record();
    recorded.arrive_and_wait();
  });
  // Blocks on the second latch, so it is still alive with its table during the scrape.
  std::thread running([&] {
    record();
    recorded.arrive_and_wait();
    scraped.wait();
  });
  // The main thread waits without arriving: the latch's count of 2 stands for the two recording
  // threads.
  recorded.wait();
  // Joined before the third thread starts, so that the first one's table has been given up by
  // then.
  ended.join();
  std::thread(record).join();
  const std::string after = metrics::Exposition();
  // Has to come before the join below, as the running thread waits for it and the join would
  // otherwise never return.
  scraped.count_down();
  running.join();
  // A tolerance is needed for the sum of seconds, which has no exact binary form. The counts would
  // match exactly.
  for (const Want& w : wants)
    EXPECT_NEAR(Value(after, w.series) - Value(before, w.series), w.moved, 1e-6) << w.series;
}

TEST(OpsMetrics, ProcessMetricsFollowTheProcess) {
  // A first thread, so that what a runtime starts beside the first one (a
  // sanitizer's helper) is there before the readings.
  std::thread([] {}).join();
  std::string text = metrics::Exposition();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_threads", "process_start_time_seconds", "process_open_fds", "process_max_fds",
                           "vorl_nats_connected", "vorl_nats_reconnects_total"}) {
    // Asks for the series itself, because Value would turn a missing one into 0 and hide it.
    EXPECT_TRUE(SeriesValue(text, name)) << name << "\n" << text;
  }
  EXPECT_EQ(Value(text, "vorl_nats_connected"), 0);  // no probe in this process

  double start = Value(text, "process_start_time_seconds");
  // time() drops the fraction of a second. A process started at 100.4 and read at 100.9 gives now
  // = 100, so the upper bound below allows one second more.
  double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(start, now + 1);
  // A loose lower bound, enough to catch a start time in the wrong unit or counted from something
  // other than the epoch.
  EXPECT_GT(start, now - 24 * 3600);

  // Descriptors and threads opened now show in the next reading.
  double fds = Value(text, "process_open_fds");
  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The baselines for descriptors, threads and memory all come from the first exposition, taken
  // before anything below was opened or allocated.
  double threads = Value(text, "process_threads");
  std::vector<char> touched(64 << 20);
  // Writing to the whole 64 MiB makes its pages resident. Memory that is reserved but untouched
  // need not show in the resident size.
  std::memset(touched.data(), 1, touched.size());
  double rss = Value(text, "process_resident_memory_bytes");
  // The exposition is made inside the extra thread, so that thread is alive and counted in the
  // reading. The join comes before the main thread reads the text again.
  std::thread extra([&] { text = metrics::Exposition(); });
  extra.join();
  EXPECT_EQ(Value(text, "process_open_fds") - fds, 5);
  EXPECT_EQ(Value(text, "process_threads") - threads, 1);
  // Half of the 64 MiB is demanded, which leaves room for other pages to be given back between the
  // two readings.
  EXPECT_GE(Value(text, "process_resident_memory_bytes") - rss, 32 << 20);
  // Reading a byte after the exposition keeps the buffer and its writes in use up to that point.
  EXPECT_EQ(touched[touched.size() / 2], 1);
  for (int fd : opened) ::close(fd);
}

}  // namespace
