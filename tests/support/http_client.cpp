#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

void SetReceiveTimeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

long long MsLeft(Clock::time_point deadline) {
  // Truncates towards zero, so a deadline passed by less than a millisecond still gives 0. SendAll
  // treats 0 as expired, while the reading loops still poll once with it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// A blocking socket connected to 127.0.0.1:port from `source` (any
// address when empty), or -1.
int Connect(int port, std::chrono::milliseconds timeout, const std::string& source = "") {
  // Non-blocking for the connect only, so that poll can limit how long it takes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    // The port stays 0, which lets the kernel choose one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Starts as a timeout, so a poll that ends without an event counts as failure; otherwise
    // SO_ERROR replaces it, with 0 for a made connection.
    int err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Sends all of data before the deadline; false on failure.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    auto left = MsLeft(deadline);
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    // A writable socket may have room for only part of data, and a blocking send would then wait
    // beyond the deadline; MSG_DONTWAIT sends what fits and the loop goes on with the rest.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads into out until the peer closes (true) or the deadline passes (false).
bool ReadUntilClosed(int fd, Clock::time_point deadline, std::string& out, bool* reset = nullptr) {
  char buf[16384];
  for (;;) {
    auto left = MsLeft(deadline);
    pollfd p{fd, POLLIN, 0};
    if (left < 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && reset) *reset = errno == ECONNRESET;
    // An orderly end (0) and a receive error both count as closed; only reset tells them apart.
    // Bytes read earlier stay in out in either case, and also when the deadline passes.
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

int StatusOf(const std::string& response) {
  // In "HTTP/1.1 404 Not Found" the code starts at offset 9, so 12 characters are the least that
  // hold it. Anything else gives 0.
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  return std::atoi(response.c_str() + 9);
}

// The header lines of a raw head (status line first).
void ParseHeaders(std::string_view head, HttpReply& reply) {
  // Starts at the end of the status line. The head comes without its closing blank line, so the
  // last header has no CRLF: the search then gives npos, the line takes the rest and the loop
  // ends.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.headers.emplace(Lower(std::string(line.substr(0, colon))), std::string(value));
  }
}

}  // namespace

// ---- HttpConnection -------------------------------------------------------

HttpConnection::HttpConnection(int port, HttpOptions options) : socket_(ioc_), port_(port), options_(options) {
  socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  SetReceiveTimeout(socket_, 10);
}

HttpReply HttpConnection::Do(const std::string& method, const std::string& target, const HttpHeaders& headers,
                             const std::string& body) {
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  // Sets the text as given, which also carries methods that Beast has no verb for.
  req.method_string(method);
  // insert adds instead of replacing, so a repeated name goes out as several header lines, and a
  // Host given by the caller follows the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // prepare_payload writes the Content-Length. A POST without a body therefore goes out with no
  // length at all, unless the option asks for "Content-Length: 0".
  if (!body.empty() || (options_.length_on_empty_post && method == "POST")) req.prepare_payload();
  http::write(socket_, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // The answer to a HEAD may state a Content-Length though no body follows; without skip the
  // parser would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(socket_, buffer, parser);
  HttpReply r;
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) r.headers.emplace(Lower(std::string(f.name_string())), std::string(f.value()));
  r.body = res.body();
  return r;
}

bool HttpConnection::ClosedByServer() {
  char ch;
  boost::system::error_code ec;
  // If a byte arrives instead of the end, it is consumed and the result is false, so the
  // connection is no use for another Do() afterwards.
  socket_.read_some(net::buffer(&ch, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

HttpReply HttpDo(int port, const std::string& method, const std::string& target, const HttpHeaders& headers,
                 const std::string& body, HttpOptions options) {
  HttpConnection connection(port, options);
  return connection.Do(method, target, headers, body);
}

// ---- raw exchanges --------------------------------------------------------

HttpReply HttpGet(int port, const std::string& target, const std::string& body, std::chrono::milliseconds timeout) {
  HttpReply reply;
  // Taken before connecting, so the time the connect needs is deducted from sending and reading.
  // Failures are told in reply.error, not thrown.
  auto deadline = Clock::now() + timeout;
  int fd = Connect(port, timeout);
  if (fd < 0) {
    reply.error = "connect failed";
    return reply;
  }
  // "Connection: close" makes the server's close mark the end of the answer. Content-Length is not
  // looked at, and a chunked body is returned with its framing still in it.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!SendAll(fd, request, deadline)) {
    ::close(fd);
    reply.error = "send failed";
    return reply;
  }
  std::string response;
  bool closed = ReadUntilClosed(fd, deadline, response);
  ::close(fd);
  if (!closed) {
    reply.error = "no complete answer within " + std::to_string(timeout.count()) + " ms";
    return reply;
  }
  size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    reply.error = "closed without an answer";
    return reply;
  }
  reply.status = StatusOf(response);
  ParseHeaders(std::string_view(response).substr(0, head_end), reply);
  reply.body = response.substr(head_end + 4);
  return reply;
}

std::string HttpRaw(int port, const std::string& bytes) {
  RawClient client(port);
  if (!client.Connected()) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  client.Send(bytes);  // an answer counts even when the server stops reading
  // The result is not checked: whatever arrived within 10 s is returned, even if the server keeps
  // the connection open.
  client.WaitClosed(10s);
  return client.Received();
}

// ---- RawClient ------------------------------------------------------------

RawClient::RawClient(int port, std::chrono::milliseconds connect_timeout, const std::string& source)
    : fd_(Connect(port, connect_timeout, source)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& data, std::chrono::milliseconds timeout) {
  return fd_ >= 0 && !closed_ && SendAll(fd_, data, Clock::now() + timeout);
}

void RawClient::Abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
  // orderly end.
  linger lin{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // descriptor.
  fd_ = -1;
}

void RawClient::ShutdownWrite() {
  // Ends only the sending direction: the server sees the end of the input, and its answer can
  // still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  // closed_ stays set once true, and received_ grows from call to call, so a wait that timed out
  // can be repeated without losing bytes.
  if (fd_ >= 0 && !closed_) closed_ = ReadUntilClosed(fd_, Clock::now() + timeout, received_, &reset_);
  return closed_;
}

bool RawClient::WaitReceived(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[16384];
  // Searches everything received so far, so text that came during an earlier wait is found at
  // once, and so is text split over two reads.
  while (fd_ >= 0 && !closed_ && received_.find(text) == std::string::npos) {
    auto left = MsLeft(deadline);
    pollfd p{fd_, POLLIN, 0};
    if (left < 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_.find(text) != std::string::npos;
}

// With no time to wait, this still reads what is already there into received_; the close is seen
// only once those bytes are used up.
bool RawClient::PeerClosed() { return WaitClosed(0ms); }

int RawClient::ReceivedStatus() const { return StatusOf(received_); }

std::string QueryEscape(const std::string& s) {
  std::string out;
  // Unsigned, so that bytes above 127 print as two hex digits: a space becomes %20 and the two
  // UTF-8 bytes C3 A9 become %C3%A9.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

std::pair<std::string, std::string> SplitHead(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  // The blank line stays with the head, so the two parts joined give raw again.
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

// Takes "5\r\nhello\r\n0\r\n\r\n" as size 5, body "hello", then size 0 with "\r\n" left, which
// sets ended. Input that stops in the middle returns the whole chunks so far, with ended not set.
ChunkedBody Dechunk(std::string_view raw) {
  ChunkedBody out;
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    size_t size = 0;
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + eol, size, 16);
    // The hex number must fill the line: an empty size line or a chunk extension such as "5;x"
    // counts as bad framing.
    if (ec != std::errc() || ptr != raw.data() + eol) {
      out.framed = false;
      return out;
    }
    raw.remove_prefix(eol + 2);
    if (size == 0) {
      // Only the final blank line may follow the zero chunk; trailers, further bytes or a missing
      // blank line make framed false.
      out.ended = raw == "\r\n";
      out.framed = out.ended;
      return out;
    }
    if (raw.size() < size + 2) return out;
    if (raw.substr(size, 2) != "\r\n") {
      out.framed = false;
      return out;
    }
    out.sizes.push_back(size);
    out.body.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}
