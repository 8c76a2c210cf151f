// A real engine on a free loopback port and a small HTTP client for it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/engine.h"

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<api::engine::Engine> engine);
  ~TestServer();

  uint16_t Port() const { return engine_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = "");
  // Sends raw bytes and reads until the server closes (or 10 s pass).
  std::string Raw(const std::string& bytes);

 private:
  std::shared_ptr<api::engine::Engine> engine_;
  std::thread thread_;
};

// A client connection that can send several requests (keep-alive).
class Client {
 public:
  explicit Client(uint16_t port);
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = "");
  // True when the server closed the connection (within 10 s).
  bool ClosedByServer();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  uint16_t port_;
};

// Everything printed through comm::Print while it lives.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  int id_;
  mutable std::mutex mu_;
  std::string text_;
};
