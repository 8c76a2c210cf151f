// The built service against ambiguous or oversized requests: request framing,
// the header deadline, every buffered part and header field bounded, HEAD as
// GET, collection names that are none.

#include "tests/e2e/api/hardening_support.h"

namespace {

using namespace hardening;
using namespace std::chrono_literals;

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

}  // namespace
