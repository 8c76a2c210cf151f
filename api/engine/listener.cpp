/*
 * Opens the listening socket and deals accepted connections to the event loops in rotation. Listen
 * parses and binds the address and has to succeed before Start, after which each completed accept
 * begins the next. The acceptor belongs to the first loop, so both ways of stopping post their
 * work there: StopAccepting adopts what is still pending before it closes, while Close adopts
 * nothing more.
 */
#include "api/engine/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <stdexcept>

namespace api::engine {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

comm::Result<ListenAddress> ParseListenAddress(const std::string& address) {
  // The last colon is the separator, as an IPv6 host has colons of its own; its brackets are
  // removed below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, comm::Error("missing port in address " + address)};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ListenAddress out;
  try {
    size_t used = 0;
    int port = std::stoi(address.substr(colon + 1), &used);
    // stoi stops at the first character that is no digit: "80x" uses 2 of 3 characters and is
    // refused.
    if (used != address.size() - colon - 1 || port < 0 || port > 65535) throw std::out_of_range("port");
    out.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    return {{}, comm::Error("invalid port in address " + address)};
  }
  if (!host.empty()) {
    error_code ec;
    out.host = net::ip::make_address(host, ec);
    if (ec) return {{}, comm::Error("invalid host in address " + address)};
  }
  return {out, {}};
}

Listener::Listener(const std::vector<std::unique_ptr<net::io_context>>& loops, Adopt adopt)
    : loops_(loops), adopt_(std::move(adopt)), acceptor_(*loops.front()) {}

size_t Listener::NextLoop() { return next_loop_.fetch_add(1) % loops_.size(); }

comm::Error Listener::Listen(const std::string& address) {
  auto [where, err] = ParseListenAddress(address);
  if (err) return err;
  error_code ec;
  auto open = [&](const tcp::endpoint& ep, bool dual) {
    // The second attempt needs a closed acceptor, since the first may have failed after opening
    // it.
    acceptor_.close(ec);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return;
    if (dual) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return;
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
  };
  if (!where.host) {
    open(tcp::endpoint(tcp::v6(), where.port), true);
    // Falls back to IPv4 where the dual-stack socket cannot be opened or bound.
    if (ec) open(tcp::endpoint(tcp::v4(), where.port), false);
  } else {
    open(tcp::endpoint(*where.host, where.port), false);
  }
  if (ec) {
    acceptor_.close();
    return comm::Error(ec.message());
  }
  // Asks the socket, because a requested port 0 has been replaced by a real one.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void Listener::Start() { Accept(); }

void Listener::Accept() {
  const size_t loop = NextLoop();
  acceptor_.async_accept(*loops_[loop], [this, loop](error_code ec, Socket socket) {
    if (closed_.load() || ec == net::error::operation_aborted) return;
    if (ec && !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(*loops_.front(), std::chrono::milliseconds(50));
      // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled,
      // on return.
      timer->async_wait([this, timer](error_code) { Accept(); });
      return;
    }
    adopt_(std::move(socket), loop);
    if (acceptor_.is_open()) Accept();
  });
}

void Listener::StopAccepting() {
  // Shared with the posted handler, which may still run after the wait below has given up.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  net::post(*loops_.front(), [this, closed] {
    error_code ec;
    acceptor_.cancel(ec);
    // Once the backlog is empty, accept now fails instead of blocking the loop, and that ends the
    // drain.
    acceptor_.non_blocking(true, ec);
    while (acceptor_.is_open()) {
      const size_t loop = NextLoop();
      Socket socket = acceptor_.accept(*loops_[loop], ec);
      if (ec) break;
      adopt_(std::move(socket), loop);
    }
    acceptor_.close(ec);
    closed->set_value();
  });
  // Bounded: the event loop may not run (any more).
  done.wait_for(std::chrono::seconds(1));
}

void Listener::Close() {
  // Set before posting, so that accepts completing ahead of the close are not adopted.
  closed_.store(true);
  net::post(*loops_.front(), [this] {
    error_code ec;
    acceptor_.close(ec);
  });
}

}  // namespace api::engine
