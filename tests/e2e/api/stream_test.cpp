// Large answers go out while they are written, in chunks; small ones as one
// message with its length. Against the running service and the stack's
// MongoDB.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/api/service_fixture.h"
#include "tests/support/cores.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

const std::string kDef1 = "62aa00000000000000000001";
const std::string kDef2 = "62aa00000000000000000002";
const std::string kStart = "2022-10-20 0:00:00";
const std::string kEnd = "2022-10-21 0:00:00";

// A library with `n` snapshots of two definitions over one day; step 1
// keeps them all, so the answer is about 140 bytes a snapshot.
std::string SeedWindow(VorlService& svc, int n) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(kDef1, "def one", 10, "c1"), Definition(kDef2, "def <two>", 20, "c2")}};
  std::string id = svc.Mongo().AddLibrary(library);
  std::vector<model::AssetCount> stored;
  comm::Time at = comm::Time::FromCivil(2022, 10, 20, 0, 0, 0);
  for (int i = 0; i < n; ++i) {
    at = at.Add(comm::Duration(int64_t{1000 + i % 3 * 250} * 1000000));
    stored.push_back({.DefId = i % 2 ? kDef1 : kDef2, .Count = i * 7 % 1000, .CreateTime = at});
  }
  svc.Mongo().AddSnapshots(library.Name, stored);
  return id;
}

std::string Request(const std::string& version, const std::string& body, const std::string& extra = "") {
  return "GET /stat/asset/info HTTP/" + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What follows the answer's "time", which differs from request to request.
std::string_view Types(std::string_view body) {
  size_t at = body.find(R"(,"types":)");
  return at == std::string_view::npos ? std::string_view() : body.substr(at);
}

size_t CountRequestLines(const std::string& out) {
  size_t n = 0;
  for (size_t at = 0; (at = out.find(" | GET     /stat/asset/info\n", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(StreamedAnswer, SameBytesInChunksAndKeepAliveGoesOn) {
  VorlService svc;
  const std::string id = SeedWindow(svc, 12000);
  const std::string body = HistoryBody(id, 1, kStart, kEnd);
  const std::string origin = "Origin: http://elsewhere.test\r\n";

  // HTTP/1.0 cannot take chunks: the whole answer with its length.
  auto [head10, whole] = SplitHead(HttpRaw(svc.Port(), Request("1.0", body, origin)));
  ASSERT_TRUE(head10.starts_with("HTTP/1.0 200")) << head10;
  EXPECT_NE(head10.find("Content-Length: " + std::to_string(whole.size()) + "\r\n"), std::string::npos) << head10;
  ASSERT_GT(whole.size(), size_t{1} << 20);
  ASSERT_TRUE(whole.starts_with(R"({"errorNo":200,"result":{"time":)")) << whole.substr(0, 100);
  const std::string_view types = Types(whole);
  ASSERT_GT(types.size(), whole.size() - 100);

  // The same request on HTTP/1.1, read as sent.
  auto [head, raw] = SplitHead(HttpRaw(svc.Port(), Request("1.1", body, origin + "Connection: close\r\n")));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  ChunkedBody chunks = Dechunk(raw);
  EXPECT_TRUE(chunks.ended) << "no last chunk";
  EXPECT_TRUE(chunks.framed);
  EXPECT_GT(chunks.sizes.size(), 2u);
  const std::string_view got = Types(chunks.body);
  EXPECT_EQ(got.size(), types.size());
  EXPECT_TRUE(got == types) << "first difference at byte "
                            << std::mismatch(got.begin(), got.end(), types.begin(), types.end()).first - got.begin();

  // Kept alive: a streamed answer, then a small one, then a streamed one
  // again on one connection.
  HttpConnection connection(svc.Port());
  const std::string small = HistoryBody(id, 1, kStart, "2022-10-20 0:01:00");
  const struct {
    const std::string* body;
    bool chunked;
  } steps[] = {{&body, true}, {&small, false}, {&body, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.chunked);
    HttpReply reply = connection.Do("GET", "/stat/asset/info", {{"Content-Type", "application/json"}}, *step.body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("transfer-encoding"), step.chunked ? "chunked" : "");
    EXPECT_EQ(reply.Has("content-length"), !step.chunked);
    if (step.chunked) {
      EXPECT_TRUE(Types(reply.body) == types);
    } else {
      EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.body.size()));
    }
    EXPECT_TRUE(reply.body.ends_with(R"(]},"errorDesc":""})")) << reply.body.substr(0, 200);
  }
  // The request log saw each answer as today.
  EXPECT_TRUE(svc.Proc().WaitForOut(" | 200 | ")) << svc.Proc().Out();
  EXPECT_EQ(svc.Proc().Out().find(" | 500 | "), std::string::npos) << svc.Proc().Out();
}

// A client that asks for a large answer, takes its head, reads no more
// until `stay` returns and then leaves.
void LeaveMidAnswer(int port, const std::string& request, const std::function<void()>& stay = [] {}) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.open(tcp::v4());
  s.set_option(net::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  net::write(s, net::buffer(request));
  net::streambuf in(64 * 1024);
  net::read_until(s, in, "\r\n\r\n");
  stay();
  s.set_option(net::socket_base::linger(true, 0));  // a reset, as a client that dies
  s.close();
}

TEST(StreamedAnswer, ClientLeavingMidAnswerFreesTheHandler) {
  VorlService svc;
  const std::string id = SeedWindow(svc, 60000);  // an answer far larger than the socket buffers
  const std::string request = Request("1.1", HistoryBody(id, 1, kStart, kEnd));

  // A client that takes the head and then reads nothing does not hold its
  // handler thread for long: the chain finishes (its request line comes)
  // while the client still stays, long before the write timeout.
  LeaveMidAnswer(svc.Port(), request);  // warms the store up
  ASSERT_TRUE(svc.Proc().WaitForOut(" | GET     /stat/asset/info\n", 20s)) << svc.Proc().Out();
  const size_t before = CountRequestLines(svc.Proc().Out());
  bool finished_while_stalled = false;
  LeaveMidAnswer(svc.Port(), request, [&] {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (CountRequestLines(svc.Proc().Out()) == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    finished_while_stalled = CountRequestLines(svc.Proc().Out()) == before + 1;
  });
  EXPECT_TRUE(finished_while_stalled) << "the handler waited for the client: " << svc.Proc().Out().substr(0, 2000);

  // Several leave at once, right after the head; each chain finishes and
  // the service goes on answering others.
  std::vector<std::thread> leaving;
  for (int i = 0; i < 8; ++i) leaving.emplace_back([&] { LeaveMidAnswer(svc.Port(), request); });
  for (auto& t : leaving) t.join();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (CountRequestLines(svc.Proc().Out()) < before + 9 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CountRequestLines(svc.Proc().Out()), before + 9);
  HttpReply print = svc.Get("/stat/test/print");
  EXPECT_EQ(print.status, 200);
  HttpReply small = svc.Get("/stat/asset/info", HistoryBody(id, 1, kStart, "2022-10-20 0:01:00"));
  EXPECT_EQ(small.status, 200);
  EXPECT_TRUE(small.Has("content-length"));
  EXPECT_TRUE(svc.Proc().Out().find("recover success") == std::string::npos) << svc.Proc().Out().substr(0, 2000);
  EXPECT_FALSE(svc.Proc().Wait(0ms)) << "the service exited";
}

}  // namespace
