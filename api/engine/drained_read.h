#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "api/engine/socket.h"

// The read below stands on asio's reactor internals (reactor_op, start_op, the
// socket's implementation), which are not a stable interface: check them
// again before building with another Boost than the one scripts/deps installs.
static_assert(BOOST_VERSION / 100 == 1081, "DrainedRead was written against the asio of Boost 1.81");

namespace api::engine {

// A read of a connection's socket, as async_read_some, except that a read
// taking less than it asked for tells the event loop the socket is empty:
// the next one then waits for the socket's next event at once, where
// async_read_some would first try a read that finds nothing (a system call
// per kept-alive request). Bytes that come meanwhile raise that event, so
// none is missed. One read at a time; `done` runs on the socket's event
// loop, with `owner` held until then.
template <class Owner>
class DrainedRead final : private boost::asio::detail::reactor_op {
 public:
  using Done = void (Owner::*)(boost::system::error_code, size_t);
  explicit DrainedRead(Done done) : reactor_op(boost::system::error_code(), &Perform, &Complete), done_(done) {}
  DrainedRead(const DrainedRead&) = delete;
  DrainedRead& operator=(const DrainedRead&) = delete;

  // The socket must be in non-blocking mode.
  void Start(Socket& socket, boost::asio::mutable_buffer into, std::shared_ptr<Owner> owner) {
    auto& impl = Access::Impl(socket);
    fd_ = impl.socket_;
    into_ = into;
    owner_ = std::move(owner);
    ec_ = {};
    bytes_transferred_ = 0;
    auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(socket.get_executor().context());
    reactor.start_op(boost::asio::detail::reactor::read_op, fd_, impl.reactor_data_, this, false, true);
  }

 private:
  // The socket's descriptor and the event loop's record of it.
  struct Access : Socket {
    static auto& Impl(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
  };

  static status Perform(reactor_op* base) {
    auto* op = static_cast<DrainedRead*>(base);
    for (;;) {
      const ssize_t n = ::recv(op->fd_, op->into_.data(), op->into_.size(), 0);
      if (n > 0) {
        op->bytes_transferred_ = static_cast<size_t>(n);
        return static_cast<size_t>(n) < op->into_.size() ? done_and_exhausted : done;
      }
      if (n == 0) {
        op->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
  }

  // owner null: the event loop is destroyed with the read pending.
  static void Complete(void* loop, boost::asio::detail::scheduler_operation* base, const boost::system::error_code&, size_t) {
    auto* op = static_cast<DrainedRead*>(static_cast<reactor_op*>(base));
    std::shared_ptr<Owner> owner = std::move(op->owner_);
    if (!loop || !owner) return;
    ((*owner).*(op->done_))(op->ec_, op->bytes_transferred_);
  }

  Done done_;
  int fd_ = -1;
  boost::asio::mutable_buffer into_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace api::engine
