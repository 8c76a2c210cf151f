// Answers sent while they are written: chunks for large JSON answers on the
// handler pool, whole messages everywhere else, and an answer that fails
// after its first chunk left unfinished.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/controller.h"
#include "api/engine/session.h"
#include "tests/api/engine/http_fixture.h"

using api::engine::RequestContext;
using Outcome = comm::Result<comm::AnyValue>;
using namespace std::chrono_literals;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// About 14 bytes an item written.
std::vector<std::string> Items(size_t n) {
  std::vector<std::string> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = "<" + std::to_string(i % 9973) + ">";
  return items;
}

std::string Envelope(const comm::AnyValue& v) { return comm::ToJson(api::NewOkResult(v)).value; }

std::string Get(const std::string& path, const std::string& version = "1.1", const std::string& method = "GET") {
  return method + " " + path + " HTTP/" + version + "\r\nHost: h\r\nConnection: close\r\n\r\n";
}

bool WaitFor(const OutputCapture& out, const std::string& text, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Fixture {
  Fixture() {
    svc.Engine = api::NewHttpEngine("k");
    group = svc.NewRouteGroup("/t");
    group.group->Use(api::Logger());
    group.GET("/big", [](RequestContext&, api::ApiSession&) -> Outcome { return {Items(60000), {}}; });
    group.GET("/small", [](RequestContext&, api::ApiSession&) -> Outcome { return {Items(3), {}}; });
    group.GET("/inline", [](RequestContext&, api::ApiSession&) -> Outcome { return {Items(60000), {}}; },
              api::engine::Runs::kInline);
    group.group->HEAD("/big", {api::ResultWrapper([](RequestContext&, api::ApiSession&) -> Outcome {
                                 return {Items(60000), {}};
                               }, svc)});
    group.GET("/cookie", [](RequestContext& c, api::ApiSession&) -> Outcome {
      api::engine::Session& s = api::engine::DefaultSession(c);
      s.Set("k", "v");
      s.Save();
      return {Items(60000), {}};
    });
    // A value the writer refuses, after the first chunk has gone.
    group.GET("/nan-late", [](RequestContext&, api::ApiSession&) -> Outcome {
      std::vector<double> v(100000, 0.5);
      v.back() = std::nan("");
      return {v, {}};
    });
    // The same with a first part larger than the socket buffers hold, so
    // that it is still being written when the chain fails.
    group.GET("/nan-after-large", [](RequestContext&, api::ApiSession&) -> Outcome {
      return {std::vector<comm::AnyValue>{std::string(8 << 20, 'x'), std::nan("")}, {}};
    });
    // The chain fails after the handler has answered.
    group.group->GET("/throw-late", {[](RequestContext& c) {
                                       api::ResultSuc(c, Items(60000));
                                       throw std::runtime_error("after the answer");
                                     }});
    group.GET("/huge", [](RequestContext&, api::ApiSession&) -> Outcome { return {Items(1500000), {}}; });
    server = std::make_unique<TestServer>(svc.Engine);
  }
  api::Service svc;
  api::RouteGroup group;
  std::unique_ptr<TestServer> server;
};

}  // namespace

TEST(StreamedAnswer, ChunksOnlyForLargeAnswersOnThePool) {
  Fixture f;
  const std::string big = Envelope(Items(60000));
  const std::string small = Envelope(Items(3));
  ASSERT_GT(big.size(), 512u * 1024);
  struct Case {
    const char* name;
    std::string request;
    bool chunked;
    const std::string* body;
    const char* header = "";  // also in the head
  };
  const Case cases[] = {
      {"large, HTTP/1.1, on the pool", Get("/t/big"), true, &big},
      {"small", Get("/t/small"), false, &small},
      {"HTTP/1.0", Get("/t/big", "1.0"), false, &big},
      {"inline chain", Get("/t/inline"), false, &big},
      {"cookie saved in the handler", Get("/t/cookie"), true, &big, "Set-Cookie: dcsession="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [head, rest] = SplitHead(f.server->Raw(c.request));
    EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(c.header), std::string::npos) << head;
    if (c.chunked) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      ChunkedBody chunks = Dechunk(rest);
      EXPECT_TRUE(chunks.ended);
      EXPECT_TRUE(chunks.framed);
      EXPECT_GT(chunks.sizes.size(), 1u);
      EXPECT_TRUE(chunks.body == *c.body) << chunks.body.size() << " bytes against " << c.body->size();
    } else {
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
      EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body->size()) + "\r\n"), std::string::npos) << head;
      EXPECT_TRUE(rest == *c.body) << rest.size() << " bytes against " << c.body->size();
    }
  }
  // HEAD: the length the whole body would have, and no body.
  auto [head, rest] = SplitHead(f.server->Raw(Get("/t/big", "1.1", "HEAD")));
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(rest, "");
}

// A client with a small receive buffer that reads only when told to, so that
// the server's writes wait on it meanwhile.
class SlowClient {
 public:
  explicit SlowClient(uint16_t port, const std::string& request) : socket_(ioc_) {
    socket_.open(tcp::v4());
    socket_.set_option(net::socket_base::receive_buffer_size(4096));
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(socket_, net::buffer(request));
  }
  // Takes the head of the answer and reads no more.
  void ReadHead() {
    net::streambuf in(64 * 1024);
    net::read_until(socket_, in, "\r\n\r\n");
  }
  // What comes until the server closes, within 10 s.
  std::string ReadToTheEnd() {
    std::string got;
    net::async_read(socket_, net::dynamic_buffer(got), [](boost::system::error_code, size_t) {});
    ioc_.run_for(10s);
    return got;
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
};

TEST(StreamedAnswer, FailureAfterTheFirstChunkLeavesItUnfinished) {
  Fixture f;
  struct Case {
    const char* path;
    const char* status;  // in the request log line
  };
  const Case cases[] = {
      {"/t/nan-late", " | 200 | "}, {"/t/nan-after-large", " | 200 | "}, {"/t/throw-late", " | 500 | "}};
  for (const Case& c : cases) {
    // Reading only once the chain has failed, the client may find the first
    // part still being written: it must come whole all the same.
    for (const bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (late ? ", read after the chain" : ", read at once"));
      OutputCapture out;
      std::string raw;
      if (late) {
        SlowClient client(f.server->Port(), Get(c.path));
        ASSERT_TRUE(WaitFor(out, c.path + std::string("\n"), 10s)) << out.Text();
        raw = client.ReadToTheEnd();
      } else {
        raw = f.server->Raw(Get(c.path));
      }
      auto [head, rest] = SplitHead(raw);
      EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      ChunkedBody chunks = Dechunk(rest);
      EXPECT_TRUE(chunks.framed);
      EXPECT_GT(chunks.sizes.size(), 0u) << rest.size() << " bytes after the head";
      EXPECT_FALSE(chunks.ended) << "a broken answer must not look complete";
      EXPECT_EQ(chunks.body.find("errorDesc"), std::string::npos) << "no second envelope in the same body";
      ASSERT_TRUE(WaitFor(out, c.path + std::string("\n"), 10s)) << out.Text();
      EXPECT_NE(out.Text().find(c.status), std::string::npos) << out.Text();
    }
  }
  // The service goes on.
  Reply r = f.server->Do("GET", "/t/small");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Envelope(Items(3)));
}

TEST(StreamedAnswer, StoppingTheServerWakesAHandlerWaitingOnASlowClient) {
  Fixture f;
  OutputCapture out;
  SlowClient client(f.server->Port(), Get("/t/huge"));
  client.ReadHead();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(out.Text().find("=> /t/huge"), std::string::npos) << "the answer fit in the socket buffers";
  // The write timeout is a minute; the handler must not wait for it.
  auto t0 = std::chrono::steady_clock::now();
  f.server.reset();
  f.svc.Engine.reset();  // joins the handler pool
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(out.Text().find("=> /t/huge"), std::string::npos) << out.Text();
}
