/*
 * Runs a given engine on a loopback port in a background thread and sends it requests over
 * blocking sockets from the calling thread. TestServer::Do opens a Client for one request and
 * drops it afterwards, while a Client held by a test keeps its connection for several. Raw puts
 * bytes on the wire with no HTTP library in between, so malformed requests can be tried.
 * OutputCapture gathers printed text through a listener, with a mutex guarding the text.
 */
#include "tests/api_engine/http_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "comm/output.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

void SetReceiveTimeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

TestServer::TestServer(std::shared_ptr<api::engine::Engine> engine) : engine_(std::move(engine)) {
  // Port 0 lets the system choose a free port. Listening before the thread starts means a failure
  // is thrown while there is no thread to join.
  comm::Error err = engine_->Listen("127.0.0.1:0");
  if (err) throw std::runtime_error("listen: " + err.Message());
  thread_ = std::thread([this] { engine_->Serve(); });
}

TestServer::~TestServer() {
  // Stop comes first, because join returns when Serve does.
  engine_->Stop();
  thread_.join();
}

Reply TestServer::Do(const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body) {
  Client client(Port());
  return client.Do(method, target, headers, body);
}

std::string TestServer::Raw(const std::string& bytes) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), Port()));
  SetReceiveTimeout(s, 10);
  boost::system::error_code ec;
  net::write(s, net::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  while (true) {
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

Client::Client(uint16_t port) : socket_(ioc_), port_(port) {
  socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  SetReceiveTimeout(socket_, 10);
}

Reply Client::Do(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body) {
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.method_string(method);
  // insert keeps fields already present, so a repeated name is sent repeatedly and a caller's Host
  // goes out beside the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(socket_, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may carry a Content-Length with no body; without skip the read would wait for
  // bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(socket_, buffer, parser);
  Reply r;
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.headers.emplace(name, std::string(f.value()));
  }
  r.body = res.body();
  return r;
}

bool Client::ClosedByServer() {
  char ch;
  boost::system::error_code ec;
  socket_.read_some(net::buffer(&ch, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

OutputCapture::OutputCapture() {
  // The callback holds this, so the object must stay in place until its destructor has removed the
  // listener.
  id_ = comm::AddOutputListener([this](std::string_view text) {
    std::lock_guard lock(mu_);
    text_ += text;
  });
}

OutputCapture::~OutputCapture() { comm::RemoveOutputListener(id_); }

std::string OutputCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> OutputCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
