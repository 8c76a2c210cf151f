#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/socket.h"
#include "comm/error.h"

namespace api::engine {

// "host:port", "[v6]:port" or ":port" (every interface).
struct ListenAddress {
  std::optional<boost::asio::ip::address> host;  // none: every interface
  uint16_t port = 0;
};
comm::Result<ListenAddress> ParseListenAddress(const std::string& address);

// The listening socket: accepts on the first event loop and deals the
// accepted connections to the loops in turn.
class Listener {
 public:
  // Takes each accepted connection, with the index of its event loop.
  using Adopt = std::function<void(Socket socket, size_t loop)>;

  Listener(const std::vector<std::unique_ptr<boost::asio::io_context>>& loops, Adopt adopt);

  // Binds and listens (port 0 picks a free one).
  comm::Error Listen(const std::string& address);
  uint16_t Port() const { return port_; }
  bool IsOpen() const { return acceptor_.is_open(); }
  // Accepts until closed.
  void Start();
  // Takes the connections the system has completed but nobody has
  // accepted yet (a close would reset them), then closes; returns once it
  // is closed, or after a second when the event loop does not run.
  void StopAccepting();
  // From now on nothing is adopted; the socket is closed on the event loop.
  void Close();

 private:
  void Accept();
  size_t NextLoop();

  const std::vector<std::unique_ptr<boost::asio::io_context>>& loops_;
  Adopt adopt_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> next_loop_{0};
  uint16_t port_ = 0;
};

}  // namespace api::engine
