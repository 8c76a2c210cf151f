#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace api::engine {

// Sockets bound to one event loop's executor type, so that no operation
// goes through a type-erased executor.
using Socket = boost::asio::ip::tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;
using Clock = std::chrono::steady_clock;

}  // namespace api::engine
