// The built service against long requests: the handler queue and threads
// shared among clients, work of a client that has gone, the store's deadline,
// and a stop that answers what it cannot finish.

#include "tests/e2e/api/hardening_support.h"

namespace {

using namespace hardening;
using namespace std::chrono_literals;

TEST(Hardening, WorkOfAClientThatHasGoneIsCancelled) {
  VorlService svc(ServiceOptions{.extra_yaml = kSlowHistory});
  const std::string id = SeedSlowLibrary(svc, 400, 30000);
  const std::string countsId = SeedSlowCounts(svc, 6, 60000);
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
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 1\n  maxQueued: 1\n" + kSlowHistory});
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

TEST(Hardening, AFewClientsCannotTakeTheHandlerQueue) {
  // Two threads and 16 places; an address may keep 4 of them waiting.
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 2\n  maxQueued: 16\n" + kSlowHistory});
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

TEST(Hardening, LongRequestsOfTwoClientsLeaveAThreadForAThird) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 4\n" + kSlowHistory});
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

// A request's time for the store is bounded: counts that take longer are
// given up there and the request answers its error in the envelope.
TEST(Hardening, ACountsRequestEndsAtItsDeadlineForTheStore) {
  VorlService svc(ServiceOptions{.extra_yaml = "Mongo:\n  RequestTimeoutSecond: 1\n"});
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition("big", "big", 10, "big")}};
  svc.Mongo().AddDocs(library.Name, "big", 400000);  // a count of several seconds, on an idle machine too
  const std::string id = svc.Mongo().AddLibrary(library);
  boost::json::object answer = Envelope(svc.Get("/stat/asset/info/types/" + id));
  EXPECT_EQ(answer["errorNo"], 500);
  EXPECT_EQ(answer["errorDesc"], "context deadline exceeded");
  EXPECT_TRUE(answer["result"].is_null());
}

TEST(Hardening, AStopAnswersWhatItCannotFinish) {
  VorlService svc(ServiceOptions{.extra_yaml = "http:\n  handlerThreads: 1\n  drainSecond: 1\n" + kSlowHistory});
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

}  // namespace
