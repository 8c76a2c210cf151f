// Small HTTP and raw TCP clients for the tests, on 127.0.0.1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpReply {
  int status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // why there is no answer (HttpGet)

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  // Content-Length also on a POST without body (else only with a body).
  bool length_on_empty_post = false;
};

// A connection that can carry several requests (keep-alive). Reads wait at
// most 10 s; failures throw. The target is sent as given.
class HttpConnection {
 public:
  explicit HttpConnection(int port, HttpOptions options = {});
  HttpReply Do(const std::string& method, const std::string& target, const HttpHeaders& headers = {},
               const std::string& body = "");
  // True when the server closed the connection (within 10 s).
  bool ClosedByServer();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  int port_;
  HttpOptions options_;
};

// `s` percent-encoded for a URL query: every byte but letters, digits and
// "-_.~" as %XX.
std::string QueryEscape(const std::string& s);

// One request on a new connection.
HttpReply HttpDo(int port, const std::string& method, const std::string& target, const HttpHeaders& headers = {},
                 const std::string& body = "", HttpOptions options = {});

// One GET on a fresh connection ("Connection: close"; a non-empty body goes
// as JSON), all within `timeout`. Never throws: status 0 and `error` when
// there is no complete answer. The body is what follows the head, as sent.
HttpReply HttpGet(int port, const std::string& target, const std::string& body = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends raw bytes and returns what comes back until the server closes or
// 10 s pass; throws when it cannot connect.
std::string HttpRaw(int port, const std::string& bytes);

// A raw answer's head (through the empty line) and what follows it.
std::pair<std::string, std::string> SplitHead(const std::string& raw);

// A chunked body as sent: the chunks' sizes and text, whether the last
// chunk came, and whether what came is well framed (each size line in hex,
// each chunk followed by CRLF; bytes cut off at the end are not a fault).
struct ChunkedBody {
  std::vector<size_t> sizes;
  std::string body;
  bool ended = false;
  bool framed = true;
};
ChunkedBody Dechunk(std::string_view raw);

// A raw TCP client, e.g. for malformed requests.
class RawClient {
 public:
  // Connects from `source` (an IPv4 loopback address) when it is given.
  explicit RawClient(int port, std::chrono::milliseconds connect_timeout = std::chrono::seconds(5),
                     const std::string& source = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends all of data within `timeout`; false when the peer no longer takes data.
  bool Send(const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void ShutdownWrite();
  // Closes the connection with a reset instead of an end of stream.
  void Abort();
  // Reads until the peer closes or `timeout` passes; true when it closed
  // (end of stream or reset). What arrived is in Received().
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Reads until Received() holds `text`, the peer closes or `timeout` passes;
  // true when the text arrived.
  bool WaitReceived(std::string_view text, std::chrono::milliseconds timeout);
  // Non-blocking: whether the peer has closed, reading what is there.
  bool PeerClosed();
  const std::string& Received() const { return received_; }
  // True when the close was a reset rather than an end of stream.
  bool WasReset() const { return reset_; }
  // The status code of the first answer in Received(), 0 when none.
  int ReceivedStatus() const;

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
  bool reset_ = false;
};
