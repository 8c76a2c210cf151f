// The engine over real HTTP: routing defaults, CORS, static files, limits,
// crash recovery, the request log lines, sessions and concurrency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "api/api.h"
#include "api/controller.h"
#include "api/engine/session.h"
#include "comm/error.h"
#include "tests/api/engine/http_fixture.h"

namespace fs = std::filesystem;
using api::engine::RequestContext;

namespace {

// A working directory with "static" files, a secret beside it and links.
class StaticDir {
 public:
  // The working directory belongs to the whole process, so one instance may live at a time. Tests
  // declare it before the Fixture or server, so the server is gone by the time the folder is
  // removed.
  StaticDir() {
    old_ = fs::current_path();
    // The process id keeps test processes that run side by side out of each other's tree.
    // Instances within one process share the path.
    dir_ = fs::temp_directory_path() / ("vorl-api-" + std::to_string(::getpid()));
    // Leftovers under a reused process id would make create_symlink below throw, because it does
    // not replace an existing link.
    fs::remove_all(dir_);
    // Holds no index.html, so a request for the folder itself has nothing to answer with and wants
    // a 404.
    fs::create_directories(dir_ / "static" / "empty");
    fs::create_directories(dir_ / "static" / "site");
    Write(dir_ / "static" / "a.txt", "hello file");
    Write(dir_ / "static" / "site" / "index.html", "<p>index</p>");
    Write(dir_ / "secret.txt", "TOP-SECRET");
    // Both links sit inside "static"; they differ in where they lead. This one leaves the root and
    // must give 404, while link_in stays within it and must be served.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "static" / "link_out");
    fs::create_symlink(dir_ / "static" / "a.txt", dir_ / "static" / "link_in");
    // A sibling whose name starts like the root's.
    fs::create_directories(dir_ / "static-other");
    // Comparing paths as plain text would place "static-other" inside "static", since the one name
    // begins with the other. The test needs the comparison to respect whole path segments.
    Write(dir_ / "static-other" / "x.txt", "TOP-SECRET sibling");
    // A relative target is resolved from the folder that holds the link, so this leads to
    // dir_/static-other.
    fs::create_symlink("../static-other", dir_ / "static" / "sib");
    // Comes last: if a step above throws, the destructor does not run, and the process is still in
    // its old directory.
    fs::current_path(dir_);
  }
  ~StaticDir() {
    // Go back before deleting. A process left in a removed directory would fail at current_path()
    // when the next instance is built.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

 private:
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when this returns.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path old_;
  fs::path dir_;
};

// The service's engine with a group "/stat" and its Logger, plus raw routes.
struct Fixture {
  // Registers all routes first and starts the server last, so no request can meet a half-built
  // routing table.
  explicit Fixture(api::engine::ServerOptions options = {}) {
    svc.Engine = api::NewHttpEngine("test-key-12b", options);
    api::RouteGroup g = svc.NewRouteGroup("/stat");
    // The Logger belongs to this group alone. Requests under "/raw" or without a route do not
    // print its line, which the logging test relies on.
    g.group->Use(api::Logger());
    g.GET("/asset/info", [](RequestContext&, api::ApiSession&) -> comm::Result<comm::AnyValue> { return {"info", {}}; });
    g.GET("/asset/info/types/:dbId",
          [](RequestContext& c, api::ApiSession&) -> comm::Result<comm::AnyValue> { return {c.Param("dbId"), {}}; });
    // Answers with the body's length as a string, so a test can tell that every byte arrived: a
    // body of "abc" gives "3" in quotes.
    g.POST("/items", [](RequestContext& c, api::ApiSession&) -> comm::Result<comm::AnyValue> {
      return {std::to_string(c.Body().size()), {}};
    });
    // These handlers write to the RequestContext themselves, so their answers come without the
    // JSON envelope.
    auto raw = svc.Engine->Group("/raw");
    raw.GET("/boom", {[](RequestContext&) { throw std::runtime_error("boom in handler"); }});
    raw.GET("/query", {[](RequestContext& c) { c.Data(200, "text/plain", c.Query("a") + "|" + c.Query("b")); }});
    // Writes no body; what the session test reads from this answer is its Set-Cookie header.
    raw.GET("/session/set", {[](RequestContext& c) {
      auto& s = api::engine::DefaultSession(c);
      s.Set("user", c.Query("v"));
      s.Save();
    }});
    raw.GET("/session/get", {[](RequestContext& c) {
      // The marker tells a session without a user from one whose user is an empty string.
      c.Data(200, "text/plain", api::engine::DefaultSession(c).Get("user").value_or("<none>"));
    }});
    server = std::make_unique<TestServer>(svc.Engine);
  }
  // Declared before the server, so it is destroyed after it.
  api::Service svc;
  std::unique_ptr<TestServer> server;
};

// The text the service gives for a successful result. The argument must already be JSON:
// Envelope("1") stands for a number, while a string needs its own quotes inside. Tests compare it
// byte for byte, so key order and spacing count.
std::string Envelope(const std::string& result_json) {
  return R"({"errorNo":200,"result":)" + result_json + R"(,"errorDesc":""})";
}

}  // namespace

// Checks one table of requests against status, Location and body. A redirect is 301 for GET and
// 307 for the other methods, because 307 obliges the client to repeat the same method and body.
TEST(EngineRouting, DefaultsOfTheRouter) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // expected Location, when redirected
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/stat/asset/info", 200, "", Envelope(R"("info")")},
      {"GET", "/stat/asset/info/", 301, "/stat/asset/info", ""},
      {"GET", "/stat/asset/info/?dbId=1&x=%20", 301, "/stat/asset/info?dbId=1&x=%20", ""},
      {"POST", "/stat/items/", 307, "/stat/items", ""},
      {"HEAD", "/public", 307, "/public/", ""},
      {"GET", "/stat/asset/info/types/abc", 200, "", Envelope(R"("abc")")},
      {"GET", "/stat/asset/info/types/%E8%B5%84", 200, "", Envelope("\"\xE8\xB5\x84\"")},
      {"GET", "/asset/info", 404, "", "404 page not found"},
      {"POST", "/stat/asset/info", 404, "", "404 page not found"},
      {"DELETE", "/stat/asset/info", 404, "", "404 page not found"},
      {"GET", "/stat/asset/info/types/", 404, "", "404 page not found"},
      {"GET", "/stat//asset/info", 404, "", "404 page not found"},
      {"GET", "/stat/%zz", 400, "", "400 Bad Request"},
      // Every character a segment may hold unescaped reads as written.
      {"GET", "/stat/asset/info/types/a-b._~!$&'()*+,;=:@", 200, "", Envelope(R"("a-b._~!$\u0026'()*+,;=:@")")},
      {"GET", "/stat/asset/info/types/a%20b", 200, "", Envelope(R"("a b")")},
      // An escaped "/" is part of its segment, never a separator.
      {"GET", "/stat/asset/info/types/a%2Fb", 200, "", Envelope(R"("a/b")")},
      {"GET", "/stat/asset%2finfo", 404, "", "404 page not found"},
      {"GET", "/stat/asset%2finfo/", 404, "", "404 page not found"},
      {"GET", "/stat/asset/info/types/a%2Fb/", 301, "/stat/asset/info/types/a%2Fb", ""},
      {"GET", "/st%61t/asset/info", 200, "", Envelope(R"("info")")},
      // HEAD is answered as GET without the body (the length is the GET's).
      {"HEAD", "/stat/asset/info", 200, "", ""},
      {"HEAD", "/stat/asset/info/", 307, "/stat/asset/info", ""},
      {"HEAD", "/nothing", 404, "", ""},
      {"GET", "/stat/asset/info/types/a\"b", 400, "", "400 Bad Request"},
      // The absolute form that proxies send.
      {"GET", "http://127.0.0.1/stat/asset/info", 200, "", Envelope(R"("info")")},
      // A malformed pair of the query is skipped; the rest is read.
      {"GET", "/stat/asset/info?a=%zz&b=1", 200, "", Envelope(R"("info")")},
      {"GET", "/raw/query?a=%zz&b=x%20y+z", 200, "", "|x y z"},
      {"GET", "/raw/query?a=1&a=2&b", 200, "", "1|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = f.server->Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // Cases without a redirect want an empty string here, so a stray Location fails them as well.
    EXPECT_EQ(r.Header("location"), c.location);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(r.Header("content-type"), "text/plain");
    }
  }
  // HEAD's head is the GET's: the same type and length.
  for (const char* target : {"/stat/asset/info", "/stat/asset/info/types/abc", "/nothing"}) {
    SCOPED_TRACE(target);
    Reply get = f.server->Do("GET", target);
    Reply head = f.server->Do("HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Header("content-type"), get.Header("content-type"));
    // Compares with the bytes the GET really delivered, not with the GET's own length header. For
    // "/nothing" that is the 18 bytes of the 404 text.
    EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  }
}

// Conflicts must throw while routes are being registered, so a bad table shows before any server
// starts.
TEST(EngineRouting, GroupsAndConflicts) {
  api::Service svc;
  svc.Engine = api::NewHttpEngine("k");
  // The number 1 is written to JSON without quotes, hence Envelope("1") below.
  auto handler = [](RequestContext&, api::ApiSession&) -> comm::Result<comm::AnyValue> { return {1, {}}; };
  // An empty name puts the routes at the root.
  svc.NewRouteGroup("/").GET("/asset/info", handler);
  // The name "public" collides with the static files.
  EXPECT_THROW(svc.NewRouteGroup("/public").GET("/asset/info", handler), comm::Exception);
  // The same route twice, and two names for one parameter.
  EXPECT_THROW(svc.NewRouteGroup("/").GET("/asset/info", handler), comm::Exception);
  // Takes the place after "/x" for a parameter called "a". The next line is refused for the name
  // "c" at that same place, although the paths go on differently with "/b" and "/d".
  svc.NewRouteGroup("/x").GET("/:a/b", handler);
  EXPECT_THROW(svc.NewRouteGroup("/x").GET("/:c/d", handler), comm::Exception);
  TestServer server(svc.Engine);
  // The refused registrations above must leave the accepted routes working.
  EXPECT_EQ(server.Do("GET", "/asset/info").body, Envelope("1"));
  EXPECT_EQ(server.Do("GET", "/x/7/b").body, Envelope("1"));
}

// The client's address comes from the first entry of X-Forwarded-For, then from X-Real-IP, then
// from the connection itself. A value that is not an IP address is passed over, as the third case
// shows.
TEST(EngineLogging, LoggerLineThenRequestLogLine) {
  Fixture f;
  struct Case {
    Headers headers;
    std::string address;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {{{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Forwarded-For", "not-an-ip"}, {"X-Real-IP", "198.51.100.3"}}, "198.51.100.3"},
      {{}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A new capture for each case, so the count of two lines below is not upset by earlier
    // requests.
    OutputCapture out;
    EXPECT_EQ(f.server->Do("GET", "/stat/asset/info?token=SECRET", c.headers).status, 200);
    auto lines = out.Lines();
    // Must be an ASSERT, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << out.Text();
    // The Logger right-aligns the address in 15 columns, the longest dotted IPv4 form. An address
    // of 11 characters gets 4 spaces. Addresses in the table must not be longer than 15, or the
    // unsigned subtraction wraps.
    std::string padded = std::string(15 - c.address.size(), ' ') + c.address;
    EXPECT_EQ(lines[0], padded + "=> /stat/asset/info");
    EXPECT_NE(lines[1].find(" 200 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(c.address), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("GET     /stat/asset/info"), std::string::npos) << lines[1];
    // The query must stay out of both lines, so the whole captured text is searched for the
    // token's value.
    EXPECT_EQ(out.Text().find("SECRET"), std::string::npos);
  }
  // A path without a route passes the request log but not the group's Logger.
  OutputCapture out;
  f.server->Do("GET", "/nothing");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 404 "), std::string::npos);
}

// Sorts requests by origin: a foreign one gets the allow header, and a foreign OPTIONS is answered
// as a preflight. A request with no origin, or with the server's own, passes to the router
// untouched, where OPTIONS has no route and ends in 404.
TEST(EngineCors, PreflightAndSimpleRequests) {
  StaticDir dir;
  Fixture f;
  const std::string other = "http://other.example";
  const std::string own = "http://" + f.server->Host();
  struct Case {
    std::string method, target, origin;
    int status;
    bool allow_origin, preflight;
  };
  // The server's host counts as its own under http and https, but not under ftp. An origin that
  // merely begins with the own one is foreign, so a prefix comparison would fail here. Files under
  // "/public" carry no CORS header even for a foreign origin.
  const Case cases[] = {
      {"OPTIONS", "/stat/asset/info", other, 204, true, true},
      {"OPTIONS", "/stat/asset/info", "", 404, false, false},
      {"OPTIONS", "/stat/asset/info", own, 404, false, false},
      {"OPTIONS", "/stat/asset/info", "https://" + f.server->Host(), 404, false, false},
      {"GET", "/stat/asset/info", other, 200, true, false},
      {"GET", "/stat/asset/info", own, 200, false, false},
      {"GET", "/stat/asset/info", "https://" + f.server->Host(), 200, false, false},
      {"GET", "/stat/asset/info", own + ".other.example", 200, true, false},
      {"GET", "/stat/asset/info", "ftp://" + f.server->Host(), 200, true, false},
      {"GET", "/stat/asset/info", "", 200, false, false},
      {"GET", "/nothing", other, 404, true, false},
      {"GET", "/public/a.txt", other, 200, false, false},
      {"GET", "/public/a.txt", "", 200, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " origin=" + c.origin);
    Headers h;
    // Without an origin the header is left out altogether, not sent empty.
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    Reply r = f.server->Do(c.method, c.target, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("access-control-allow-origin"), c.allow_origin ? "*" : "");
    EXPECT_EQ(r.Has("access-control-allow-methods"), c.preflight);
    // Browsers reject a credentialed answer whose allowed origin is "*", so the two headers must
    // not appear together.
    EXPECT_FALSE(r.Has("access-control-allow-credentials"));
    EXPECT_FALSE(r.Has("access-control-expose-headers"));
    if (c.preflight) {
      EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
      EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin,Content-Length,Content-Type,Authorization");
      // Seconds for which a browser may reuse the preflight's answer: 12 * 3600 = 43200.
      EXPECT_EQ(r.Header("access-control-max-age"), "43200");
      EXPECT_EQ(r.body, "");
    }
  }
}

// Serves the tree that StaticDir builds and checks that paths and links leading out of it answer
// just like a missing file, with the same 404 and text.
TEST(EngineStatic, FilesAndRefusals) {
  StaticDir dir;
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    // The default lets cases that do not redirect leave the field out and still be checked for an
    // absent Location.
    std::string location = "";  // where a redirect leads
  };
  const Case cases[] = {
      {"GET", "/public/a.txt", 200, "hello file"},
      {"GET", "/public/link_in", 200, "hello file"},
      {"GET", "/public/site/", 200, "<p>index</p>"},
      // A folder's redirect keeps the mount.
      {"GET", "/public/site", 301, "", "/public/site/"},
      {"GET", "/public/missing.txt", 404, "404 page not found"},
      {"GET", "/public/empty/", 404, "404 page not found"},
      {"GET", "/public/", 404, "404 page not found"},
      {"GET", "/public", 301, "", "/public/"},
      {"GET", "/public/../secret.txt", 404, "404 page not found"},
      {"GET", "/public/%2e%2e/secret.txt", 404, "404 page not found"},
      {"GET", "/public/..%2fsecret.txt", 404, "404 page not found"},
      {"GET", "/public/%2e%2e%2fsecret.txt", 404, "404 page not found"},
      {"GET", "/public/site/..%2f..%2fsecret.txt", 404, "404 page not found"},
      {"GET", "/public/link_out", 404, "404 page not found"},
      {"GET", "/public/sib/x.txt", 404, "404 page not found"},
      {"GET", "/public/a.txt%00.png", 404, "404 page not found"},
      {"GET", "/public//etc/passwd", 404, "404 page not found"},
      {"POST", "/public/a.txt", 404, "404 page not found"},
      // An escaped "/" stays inside its segment: no route begins "public/a.txt".
      {"GET", "/public%2fa.txt", 404, "404 page not found"},
      {"GET", "/public%2Fsite/", 404, "404 page not found"},
      {"GET", "/%70ublic/a.txt", 200, "hello file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = f.server->Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("location"), c.location);
    // Both files outside the root contain this marker, so one search covers the parent folder and
    // the sibling.
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
  }
  Reply get = f.server->Do("GET", "/public/a.txt");
  EXPECT_EQ(get.Header("content-type"), "text/plain; charset=utf-8");
  Reply head = f.server->Do("HEAD", "/public/a.txt");
  EXPECT_EQ(head.status, 200);
  // The length of "hello file", which HEAD must report though it sends no body.
  EXPECT_EQ(head.Header("content-length"), "10");
  EXPECT_EQ(head.body, "");
}

// Probes both sides of the 1 MiB body limit, 1048576 bytes: a declared length one byte over is
// refused, and a body of exactly that size is accepted.
TEST(EngineLimits, OversizedRequestsAreRefused) {
  Fixture f;
  // The body is never sent: the refusal comes from the headers alone.
  std::string big = f.server->Raw("POST /stat/items HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
  // rfind with position 0 can match at the very start only, so this is a "starts with" test.
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;
  // A chunked body is cut off where it passes the limit.
  std::string chunk(64 * 1024, 'x');
  std::string chunked = "POST /stat/items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[16];
  // A chunk's size line is hexadecimal: 65536 bytes are announced as "10000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // 16 chunks of 65536 bytes make exactly 1048576, which is still allowed. The 17th brings the
  // total to 1114112 and crosses the limit. No Content-Length announces this, so the server has to
  // count while reading.
  for (int i = 0; i < 17; ++i) chunked += size_line + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  std::string refused = f.server->Raw(chunked);
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 100);
  // Headers above 16 KiB.
  std::string huge = f.server->Raw("GET /stat/asset/info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') +
                                   "\r\n\r\n");
  EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 100);
  // A body at the limit is read whole.
  Reply ok = f.server->Do("POST", "/stat/items", {}, std::string(1024 * 1024, 'b'));
  // The count in the answer proves that the handler saw the whole body and not a shortened one.
  EXPECT_EQ(ok.body, Envelope("\"1048576\""));
  // Garbage is a bad request.
  EXPECT_EQ(f.server->Raw("NOT HTTP\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

// Works on a bare socket because the client has to stop between head and body until the interim
// answer arrives.
TEST(EngineLimits, ExpectContinueIsAnswered) {
  Fixture f;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), f.server->Port()});
  std::string head = "POST /stat/items HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(head));
  char buf[256];
  // The body has not been sent yet, so whatever arrives here must be the interim answer. A server
  // that waited for the body first would leave this read blocked.
  size_t n = s.read_some(boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 100 Continue", 0), 0u) << std::string(buf, n);
  boost::asio::write(s, boost::asio::buffer(std::string("abc")));
  std::string answer;
  // The final answer may arrive in several pieces, so they are gathered until the envelope is
  // complete. A closed connection also ends the loop, and the check below then decides.
  while (answer.find(Envelope("\"3\"")) == std::string::npos) {
    boost::system::error_code ec;
    n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
}

// Several requests share one client, which the server must drop after a second of silence. A
// request that asks for "close" must get that header back and see its connection ended.
TEST(EngineConnections, KeepAliveAndIdleTimeout) {
  api::engine::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  Fixture f(options);
  Client client(f.server->Port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Do("GET", "/stat/asset/info").status, 200);
  EXPECT_TRUE(client.ClosedByServer());

  Client once(f.server->Port());
  Reply r = once.Do("GET", "/stat/asset/info", {{"Connection", "close"}});
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(once.ClosedByServer());
}

// Fills a cap with three held connections, then checks what a fourth one hears. It must receive a
// complete 503 and an orderly close, since a reset could destroy the answer before the client
// reads it.
TEST(EngineConnections, PastACapNewConnectionsGet503NotAReset) {
  struct Case {
    const char* name;
    size_t max_connections;
    size_t per_client;
    bool other_address_served;  // a second peer address while the first is at its cap
  };
  // In the first case the cap of 3 covers everybody, so a second address is refused too; 0 sets no
  // share per address. In the second case 3 of the 100 places is one address's share, so another
  // address is still served.
  const Case cases[] = {{"whole cap", 3, 0, false}, {"share of one address", 100, 3, true}};
  const std::string request = "GET /stat/asset/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Folds the outcome into one string, so a single comparison covers it all: "503 close" means the
  // status arrived with its Connection header, and the connection ended without a reset.
  auto answer = [&](uint16_t port, const std::string& source) {
    RawClient c(port, std::chrono::seconds(5), source);
    c.Send(request);
    bool closed = c.WaitClosed(std::chrono::seconds(10));
    return std::to_string(c.ReceivedStatus()) + (closed ? "" : " open") + (c.WasReset() ? " reset" : "") +
           (c.Received().find("Connection: close") == std::string::npos ? "" : " close");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::engine::ServerOptions options;
    options.max_connections = c.max_connections;
    options.max_connections_per_client = c.per_client;
    Fixture f(options);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<Client>(f.server->Port()));
      // A completed request proves that the server has accepted and counted the connection. A bare
      // connect could still be waiting in the system's listen queue.
      ASSERT_EQ(held.back()->Do("GET", "/stat/asset/info").status, 200);
    }
    EXPECT_EQ(answer(f.server->Port(), "127.0.0.1"), "503 close");
    EXPECT_EQ(answer(f.server->Port(), "127.0.0.2"), c.other_address_served ? "200 close" : "503 close");
    // A held connection that goes frees its place.
    held.pop_back();
    std::string again;
    // The server notices the closed connection a little later, so the attempt is repeated up to
    // 100 times with pauses of 20 ms, about 2 s of waiting plus the requests themselves.
    for (int i = 0; i < 100 && (again = answer(f.server->Port(), "127.0.0.1")) != "200 close"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(again, "200 close");
    for (auto& h : held) EXPECT_EQ(h->Do("GET", "/stat/asset/info").status, 200) << "a held connection was shed";
  }
}

// A handler that throws must cost just its own request: the client gets a bare 500, while the
// error text, the request's headers and a stack go to stderr with the credentials masked.
TEST(EngineRecovery, CrashAnswers500AndMasksCredentials) {
  Fixture f;
  testing::internal::CaptureStderr();
  Reply r = f.server->Do("GET", "/raw/boom",
                         {{"Authorization", "Bearer SECRET-TOKEN"}, {"Cookie", "jwt=SECRET-COOKIE"}, {"X-Seen", "yes"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.Has("content-type"));
  EXPECT_NE(err.find("boom in handler"), std::string::npos) << err;
  EXPECT_NE(err.find("X-Seen: yes"), std::string::npos) << err;
  EXPECT_NE(err.find("Authorization: *"), std::string::npos) << err;
  // Both credential values begin with this word, so one search covers the Authorization header and
  // the cookie.
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  EXPECT_NE(err.find("api::engine::RequestContext::Next()"), std::string::npos) << "no stack in:\n" << err;
  // The server goes on serving.
  EXPECT_EQ(f.server->Do("GET", "/stat/asset/info").status, 200);
}

// Carries a session through its cookie by hand. Any cookie whose signature does not fit must read
// as no session at all, not as an error.
TEST(EngineSession, SignedCookieIsReadBackAndTamperingIgnored) {
  Fixture f;
  // A request that does not use the session must not be given a cookie.
  EXPECT_FALSE(f.server->Do("GET", "/stat/asset/info").Has("set-cookie"));
  Reply set = f.server->Do("GET", "/raw/session/set?v=alice");
  std::string cookie = set.Header("set-cookie");
  ASSERT_EQ(cookie.rfind("dcsession=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // Keeps the "name=value" part. The attributes after the first ";" are for the client and are not
  // sent back.
  std::string value = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(f.server->Do("GET", "/raw/session/get", {{"Cookie", value}}).body, "alice");

  std::string tampered = value;
  // Flips the lowest bit of the value's first character, leaving the name and the length as they
  // were.
  tampered[std::string("dcsession=").size()] ^= 1;
  EXPECT_EQ(f.server->Do("GET", "/raw/session/get", {{"Cookie", tampered}}).body, "<none>");
  // A cookie signed with another key is not accepted either.
  api::engine::CookieStore other("another-key!");
  // Well formed and under the right cookie name, so the key is the one thing that can make it
  // fail.
  std::string forged = "dcsession=" + other.Encode("dcsession", {{"user", "mallory"}});
  EXPECT_EQ(f.server->Do("GET", "/raw/session/get", {{"Cookie", forged}}).body, "<none>");
  EXPECT_EQ(f.server->Do("GET", "/raw/session/get").body, "<none>");
}

// A handler that holds its thread until Release(), counting who waits in it.
class Gate {
 public:
  // The returned handler keeps a pointer to this Gate, which must therefore outlive the server
  // that runs it. The tests declare the gate before the server for that reason.
  api::Handler Handler() {
    return [this](RequestContext&, api::ApiSession&) -> comm::Result<comm::AnyValue> {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      // Waiting gives up the mutex, so further handlers can enter and be counted. The 30 s bound
      // lets a failed test come to an end; after it the handler answers as if released.
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      return {"released", {}};
    };
  }
  // True once n handlers wait.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    // The count does not go down again, so n is the total of calls that have entered so far.
    // Asking for a smaller number after more have come would wait in vain.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == n; });
  }
  void Release() {
    {
      // Setting the flag under the mutex keeps a handler from missing the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard lock(mu_);
      // Stays set, so handlers that arrive later pass straight through.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
};

// Handlers run on their own pool: requests blocked in handlers leave the
// network free for others, and many parallel requests all get their answer.
TEST(EngineConcurrency, BlockedHandlersDoNotStallOthers) {
  api::Service svc;
  svc.Engine = api::NewHttpEngine("k");
  Gate gate;
  auto g = svc.NewRouteGroup("/");
  g.GET("/block", gate.Handler());
  g.GET("/echo/:n", [](RequestContext& c, api::ApiSession&) -> comm::Result<comm::AnyValue> { return {c.Param("n"), {}}; });
  TestServer server(svc.Engine);

  const int blocked = 8;  // more than the network threads
  std::vector<std::future<Reply>> slow;
  // Each request needs a thread of its own, because Do() does not return until the gate opens.
  for (int i = 0; i < blocked; ++i) slow.push_back(std::async(std::launch::async, [&] { return server.Do("GET", "/block"); }));
  // All eight must be inside the handler at the same moment, so the pool needs at least that many
  // threads by default.
  EXPECT_TRUE(gate.AwaitWaiting(blocked));
  EXPECT_EQ(server.Do("GET", "/echo/1").body, Envelope("\"1\""));

  std::vector<std::future<int>> parallel;
  for (int t = 0; t < 32; ++t) {
    parallel.push_back(std::async(std::launch::async, [&, t] {
      Client client(server.Port());
      int good = 0;
      for (int i = 0; i < 20; ++i) {
        // Gives each request its own number, since i stays below 100: t = 3 and i = 5 make 305. An
        // answer delivered to the wrong connection would therefore be noticed.
        std::string n = std::to_string(t * 100 + i);
        good += client.Do("GET", "/echo/" + n).body == Envelope("\"" + n + "\"");
      }
      return good;
    }));
  }
  // Collected before the gate opens, so all 640 answers arrived while the eight handlers were
  // still blocked.
  for (auto& p : parallel) EXPECT_EQ(p.get(), 20);
  gate.Release();
  for (auto& s : slow) EXPECT_EQ(s.get().body, Envelope(R"("released")"));
}

// With every pool thread blocked, inline routes, static files and unrouted
// requests still answer, while a route registered without a mode waits for
// the pool.
TEST(EngineConcurrency, InlineRoutesAnswerWhileThePoolIsFull) {
  StaticDir dir;
  api::engine::ServerOptions options;
  // Small enough for two blocked requests to occupy the whole pool.
  options.handler_threads = 2;
  api::Service svc;
  svc.Engine = api::NewHttpEngine("k", options);
  Gate gate;
  auto g = svc.NewRouteGroup("/");
  g.GET("/block", gate.Handler());
  g.GET("/pooled", [](RequestContext&, api::ApiSession&) -> comm::Result<comm::AnyValue> { return {"pooled", {}}; });
  g.GET("/fast", [](RequestContext&, api::ApiSession&) -> comm::Result<comm::AnyValue> { return {"fast", {}}; },
        api::engine::Runs::kInline);
  TestServer server(svc.Engine);

  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < options.handler_threads; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return server.Do("GET", "/block"); }));
  // Until both threads are known to be held, "/pooled" could still find a free one and spoil the
  // check further down.
  ASSERT_TRUE(gate.AwaitWaiting(options.handler_threads));
  // Sent before the cases below, so it is already under way while they are answered.
  auto pooled = std::async(std::launch::async, [&] { return server.Do("GET", "/pooled"); });

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/fast", 200, Envelope(R"("fast")")},
      {"/public/a.txt", 200, "hello file"},
      {"/nowhere", 404, "404 page not found"},
      {"/fast/", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = server.Do("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Both pool threads are still held, so the pooled route cannot have run.
  EXPECT_EQ(pooled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before the futures are read: neither the held requests nor the pooled one can finish
  // until the gate opens.
  gate.Release();
  for (auto& s : slow) EXPECT_EQ(s.get().body, Envelope(R"("released")"));
  // The right answer in the end shows that the request was kept waiting and not turned away.
  EXPECT_EQ(pooled.get().body, Envelope(R"("pooled")"));
}

// Listening and serving are separate steps: the port is known and open after Listen(), and Serve()
// then occupies its thread until Stop().
TEST(EngineListen, AllInterfacesAndBusyPort) {
  auto engine = std::make_shared<api::engine::Engine>();
  engine->Root().GET("/", {[](RequestContext& c) { c.Data(200, "text/plain", "up"); }});
  // An Error converts to true on failure. Port 0 lets the system choose a free port, so the number
  // can be read only after this call.
  ASSERT_FALSE(engine->Listen(":0"));
  uint16_t port = engine->Port();
  EXPECT_NE(port, 0);
  std::thread serve([&] { engine->Serve(); });
  // Needs no wait for the thread above: the port is already listening, so the system queues a
  // connection that comes before Serve() runs.
  EXPECT_EQ(Client(port).Do("GET", "/").body, "up");

  api::engine::Engine second;
  testing::internal::CaptureStderr();
  // The first engine holds this port on all interfaces, so Run() has to return an error at once
  // instead of serving. It must also print the address it could not take.
  comm::Error err = second.Run("127.0.0.1:" + std::to_string(port));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  EXPECT_NE(printed.find("listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << printed;
  // Makes Serve() return. Without it the join below would wait forever, and destroying a thread
  // that has not been joined ends the process.
  engine->Stop();
  serve.join();
}
