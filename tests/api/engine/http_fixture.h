// A real engine on a free loopback port and a small HTTP client for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine/engine.h"
#include "tests/support/http_client.h"

using Reply = HttpReply;
using Headers = HttpHeaders;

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

// A keep-alive connection; a POST always carries its Content-Length.
class Client : public HttpConnection {
 public:
  explicit Client(uint16_t port) : HttpConnection(port, {.length_on_empty_post = true}) {}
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
