#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "api/engine/socket.h"

namespace api::engine {

// What the sweeper asks of a connection, on the connection's event loop.
class Swept {
 public:
  // Closes the connection once its deadline has passed; true when it did.
  virtual bool Expired(Clock::time_point now) = 0;
  // The orderly stop: a connection that waits for a request goes.
  virtual void CloseIfIdle() = 0;
  // The orderly stop's end: a request not answered yet is refused.
  virtual void CutShort() = 0;

 protected:
  ~Swept() = default;
};

// Every connection of one event loop, checked a few times a second against
// its deadline (one clock reading per connection instead of a timer per
// operation); the loop's thread alone touches it.
class DeadlineSweeper {
 public:
  static constexpr auto kEvery = std::chrono::milliseconds(100);

  explicit DeadlineSweeper(boost::asio::io_context& ioc) : timer_(ioc) {}
  void Add(std::weak_ptr<Swept> connection) { connections_.push_back(std::move(connection)); }
  void Start();
  void CloseIdle();
  void CutShort();

 private:
  // Forgets the connections that have gone, closes those past their deadline.
  void Sweep();

  boost::asio::steady_timer timer_;
  std::vector<std::weak_ptr<Swept>> connections_;
};

}  // namespace api::engine
