// Slow, idle and malformed HTTP clients against the running service: it keeps
// answering a well-behaved client, closes or refuses the others within its
// time limits, and its threads, memory and descriptors stay bounded.

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/fault/fault_fixture.h"

namespace {

using namespace std::chrono_literals;

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// A request whose header lines arrive one byte a second and never end.
void SlowHeaders(RawClient& client, const std::atomic<bool>& stop) {
  const std::string request = "GET /vorl/test/print HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  for (size_t i = 0; i < request.size() && !stop.load(); ++i) {
    if (!client.Send(request.substr(i, 1)) || client.PeerClosed()) return;
    for (int k = 0; k < 10 && !stop.load(); ++k) std::this_thread::sleep_for(100ms);
  }
}

struct Malformed {
  const char* name;
  std::string data;
  bool shutdown_write;  // the client half-closes after sending
  int status;           // the answer expected before the close; 0: closed without one
  std::chrono::seconds within;
};

std::vector<Malformed> MalformedCases() {
  const std::string get = "GET /vorl/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  return {
      {"garbage bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\x00\r\n\r\n", 17), false, 400, 10s},
      {"text that is not HTTP", "HELLO THERE, SERVER\r\n\r\n", false, 400, 10s},
      {"bad version", "GET / HTTP/7.3\r\n\r\n", false, 400, 10s},
      {"bad header line", get + "no colon here\r\n\r\n", false, 400, 10s},
      {"negative length", get + "Content-Length: -5\r\n\r\n", false, 400, 10s},
      {"headers over 16 KiB", get + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", false, 431, 10s},
      {"body over 1 MiB announced", get + "Content-Length: 2000000\r\n\r\n{", false, 413, 10s},
      {"truncated body, then half-close", get + "Content-Length: 100\r\n\r\n{\"dbId\":", true, 0, 10s},
      {"truncated body, kept open", get + "Content-Length: 100\r\n\r\n{\"dbId\":", false, 0, 75s},
  };
}

TEST(HttpAbuse, SlowIdleAndMalformedClientsAreBoundedAndOthersServed) {
  PrivateStack stack;
  const std::string default_db = UniqueName("fault_http");
  Library lib = SeedLibrary(stack, default_db, {"d0"}, "items", 3);
  ServiceProcess service(stack, {.db_name = default_db});

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(EnvelopeErrorNo(HttpGet(service.Port(), TypesTarget(service.Name(), lib.id)).body), 200);
  }
  const ProcReading baseline = ReadProc(service.Pid());
  ASSERT_GT(baseline.threads, 0);

  const auto start = Clock::now();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawClient>(service.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << "idle connection " << i;
  }
  constexpr int kSlow = 5;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<RawClient>(service.Port()));
  const auto malformed = MalformedCases();

  // Declared after what they use, so that they are joined first.
  std::vector<std::atomic<long>> slow_closed_ms(kSlow);  // -1 while open
  for (auto& ms : slow_closed_ms) ms.store(-1);
  std::vector<std::string> malformed_result(malformed.size());
  std::atomic<int> served{0}, failed{0};
  std::string first_failure;
  ThreadGroup threads;

  // The well-behaved client: every request answered, each within 5 s.
  threads.Start([&] {
    for (int i = 0; !threads.Stopping().load(); ++i) {
      HttpReply reply = i % 2 ? HttpGet(service.Port(), TypesTarget(service.Name(), lib.id), "", 5s)
                              : HttpGet(service.Port(), InfoTarget(service.Name()), InfoBody(lib.id), 5s);
      if (EnvelopeErrorNo(reply.body) == 200) {
        served.fetch_add(1);
      } else if (failed.fetch_add(1) == 0) {
        first_failure = reply.error + reply.body;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < kSlow; ++i) {
    threads.Start([&, i] {
      SlowHeaders(*slow[i], threads.Stopping());
      if (slow[i]->WaitClosed(60s)) slow_closed_ms[i].store(Ms(Clock::now() - start));
    });
  }
  for (size_t i = 0; i < malformed.size(); ++i) {
    threads.Start([&, i] {
      const Malformed& m = malformed[i];
      RawClient client(service.Port());
      auto t0 = Clock::now();
      client.Send(m.data);
      if (m.shutdown_write) client.ShutdownWrite();
      if (!client.WaitClosed(m.within + 5s)) {
        malformed_result[i] = "still open after " + std::to_string(Ms(Clock::now() - t0)) + " ms";
      } else if (client.ReceivedStatus() != m.status) {
        malformed_result[i] = "answered " + client.Received().substr(0, 120);
      } else if (Clock::now() - t0 > m.within) {
        malformed_result[i] = "closed only after " + std::to_string(Ms(Clock::now() - t0)) + " ms";
      }
    });
  }

  // With every abuser connected: threads and memory stay where they were.
  std::this_thread::sleep_for(3s);
  const ProcReading loaded = ReadProc(service.Pid());
  EXPECT_GE(loaded.fds, baseline.fds + 500) << "the idle connections are not open at the server";
  EXPECT_LE(loaded.threads, baseline.threads + 2) << "a thread per connection?";
  EXPECT_LT(loaded.rss_kib, baseline.rss_kib + 64 * 1024);

  // Idle connections end within the header deadline, 30 s from the accept.
  for (size_t i = 0; i < idle.size(); ++i) {
    auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(start + 45s - Clock::now()), 0ms);
    ASSERT_TRUE(idle[i]->WaitClosed(left))
        << "idle connection " << i << " still open after " << Ms(Clock::now() - start) << " ms";
  }
  // By now the slow clients (30 s after the accept) and the malformed
  // ones (within their bounds) are done too.
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
    bool done = true;
    for (const auto& ms : slow_closed_ms) done = done && ms.load() >= 0;
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < kSlow; ++i) {
    long ms = slow_closed_ms[i].load();
    EXPECT_TRUE(ms >= 0 && ms < 45'000) << "slow client " << i << " closed at " << ms << " ms";
  }
  threads.StopAndJoin();
  for (int i = 0; i < kSlow; ++i) EXPECT_EQ(slow[i]->ReceivedStatus(), 0) << slow[i]->Received();
  for (size_t i = 0; i < malformed.size(); ++i) EXPECT_EQ(malformed_result[i], "") << malformed[i].name;
  EXPECT_EQ(failed.load(), 0) << "first failure: " << first_failure;
  EXPECT_GT(served.load(), 100);

  // Nothing is left behind once the abusers are gone.
  idle.clear();
  slow.clear();
  ProcReading after = ReadProc(service.Pid());
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && after.fds > baseline.fds + 5;) {
    std::this_thread::sleep_for(200ms);
    after = ReadProc(service.Pid());
  }
  EXPECT_LE(after.fds, baseline.fds + 5) << "descriptors left open at the server";
  EXPECT_LE(after.threads, baseline.threads + 2);
  EXPECT_TRUE(service.Running()) << service.Err().Text();
  EXPECT_EQ(UnexpectedErrors(service.Err().Text()), "");
}

// Standard output that is not read: once the output queue is full, a
// network thread drops its lines instead of waiting, so every route goes on
// answering; the drops are counted, and told on standard error once the
// reader reads again.
TEST(HttpAbuse, StandardOutputNotReadLeavesEveryRouteAnswering) {
  PrivateStack stack;
  const std::string default_db = UniqueName("fault_stdout");
  // The reader takes one chunk, then pauses 20 s: longer than a client waits.
  ServiceProcess service(stack, {.db_name = default_db,
                                 .stdout_read_delay = 20s,
                                 .extra_yaml = "Log:\n  OutputQueueKiB: 16\n"});
  // The pipe (64 KiB) and the queue (16 KiB) hold about 600 requests' lines;
  // these would also fill the default queue (1 MiB).
  const std::string print = "/" + service.Name() + "/test/print";
  auto flood = std::async(std::launch::async, [&] {
    HttpConnection conn(service.Port());
    for (int i = 0; i < 12000; ++i) {
      if (conn.Do("GET", print).status != 200) return i;
    }
    return -1;
  });
  if (flood.wait_for(60s) != std::future_status::ready) {
    service.Signal(SIGKILL);
    flood.wait();
    FAIL() << "the service stopped answering while its standard output was not read";
  }
  EXPECT_EQ(flood.get(), -1) << "a request was not answered 200";
  struct Route {
    std::string target;
    int status;
  };
  for (const Route& r : {Route{"/healthz", 200}, Route{"/readyz", 200}, Route{print, 200}}) {
    HttpReply reply = HttpGet(service.Port(), r.target, "", 10s);
    EXPECT_EQ(reply.status, r.status) << r.target << ": " << reply.error;
  }
  HttpReply metrics = HttpGet(service.Port(), "/metrics", "", 10s);
  ASSERT_EQ(metrics.status, 200) << metrics.error;
  std::smatch m;
  static const std::regex dropped_series(R"(\nvorl_output_lines_dropped_total ([0-9.e+]+)\n)");
  ASSERT_TRUE(std::regex_search(metrics.body, m, dropped_series)) << metrics.body.substr(0, 4000);
  const double counted = std::stod(m[1]);
  EXPECT_GT(counted, 10000);
  // Whenever the reader reads again: a line tells the drops until then.
  static const std::regex told(R"((^|\n)(\d+) lines dropped(?=\n))");
  double sum = 0;
  for (auto deadline = Clock::now() + 40s; Clock::now() < deadline && sum < counted;) {
    const std::string err = service.Err().Text();
    sum = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), told), end; it != end; ++it) sum += std::stod((*it)[2]);
    if (sum < counted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(sum, counted) << service.Err().Text();
  EXPECT_TRUE(service.Running()) << "exit status " << service.Wait(0ms).value_or(-1) << "; standard error:\n"
                                 << service.Err().Text();
}

// A sanitizer's allocator pads every block and gives nothing back on a trim.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Headers of thousands of small fields that wait for a body never sent:
// refused at the field bound, so that their parsed form holds no memory,
// and what the peak took is given back.
TEST(HttpAbuse, HeadersOfManySmallFieldsHoldNoMemory) {
  PrivateStack stack;
  ServiceProcess service(stack, {.db_name = UniqueName("fault_fields")});
  ASSERT_EQ(HttpGet(service.Port(), "/healthz").status, 200);
  const ProcReading baseline = ReadProc(service.Pid());
  std::string request = "GET /" + service.Name() + "/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n";
  for (int i = 0; i < 3000; ++i) request += "A:b\r\n";
  request += "\r\n";

  std::atomic<bool> attacking{true};
  std::atomic<int64_t> peak_kib{0};
  std::thread sampler([&] {
    while (attacking.load()) {
      peak_kib.store(std::max(peak_kib.load(), ReadProc(service.Pid()).rss_kib));
      std::this_thread::sleep_for(20ms);
    }
  });
  // 2,000 connections from 10 addresses, all kept open by the client.
  std::vector<std::unique_ptr<RawClient>> attack;
  for (int i = 0; i < 2000; ++i) {
    attack.push_back(std::make_unique<RawClient>(service.Port(), 5s, "127.0.0." + std::to_string(2 + i % 10)));
    ASSERT_TRUE(attack.back()->Connected()) << i;
    attack.back()->Send(request);
  }
  const HttpReply health = HttpGet(service.Port(), "/healthz", "", 10s);
  int refused = 0;
  for (auto& c : attack) {
    c->WaitClosed(10s);
    refused += c->ReceivedStatus() == 431 ? 1 : 0;
  }
  attacking.store(false);
  sampler.join();
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(refused, 2000);
  std::cout << "RSS " << baseline.rss_kib / 1024 << " MiB before, " << peak_kib.load() / 1024 << " MiB at the peak\n";
  EXPECT_LT(peak_kib.load(), baseline.rss_kib + (kSanitized ? 128 : 64) * 1024);
  attack.clear();
  if (kSanitized) {
    std::cout << "memory given back: not measured with a sanitizer's allocator\n";
    return;
  }
  ProcReading after = ReadProc(service.Pid());
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && after.rss_kib > baseline.rss_kib + 16 * 1024;) {
    std::this_thread::sleep_for(200ms);
    after = ReadProc(service.Pid());
  }
  std::cout << "RSS " << after.rss_kib / 1024 << " MiB after\n";
  EXPECT_LT(after.rss_kib, baseline.rss_kib + 16 * 1024) << "the peak's memory was kept";
  EXPECT_TRUE(service.Running()) << service.Err().Text();
}

}  // namespace
