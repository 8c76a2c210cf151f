#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/engine/admission.h"
#include "api/engine/engine.h"
#include "api/engine/handler_pool.h"
#include "comm/error.h"

namespace api::engine {

class Sweeper;

// The HTTP/1.1 server: each network thread runs its own io_context, to
// which accepted connections are dealt in turn; it reads, writes and runs
// inline chains. Other handlers run on a separate pool so that a slow one
// cannot stall the network.
class Server {
 public:
  Server(const Engine& engine, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  comm::Error Listen(const std::string& address);
  uint16_t Port() const { return port_; }
  // Serves until Stop; returns once the event loops and the handler threads
  // have ended.
  void Run();
  void Stop();

  // The orderly stop, in this order. StopAccepting closes the listening
  // socket (returns once it is closed), so that a new connection is
  // refused.
  void StopAccepting();
  // From now on every answer closes its connection; connections waiting
  // for their next request are closed now, and one that has not begun its
  // first request gets kFirstRequestGrace for it.
  void CloseIdle();
  // Waits until every connection has gone (its request answered); false
  // when some are still open at `deadline`.
  bool WaitForConnections(std::chrono::steady_clock::time_point deadline);
  // When the wait ran out: the requests not answered yet are answered 503
  // with Retry-After and their connections closed, rather than cut without
  // a word when the process ends (an answer begun in parts is ended without
  // its last part); a connection writing its answer goes on.
  void CutShort();
  static constexpr std::chrono::milliseconds kFirstRequestGrace{250};

 private:
  friend class Connection;
  void Accept();
  // Serves (or refuses, past the caps) an accepted connection on event loop `loop`.
  void Adopt(boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type> socket,
             size_t loop);
  // The index of the event loop that takes the next connection.
  size_t NextContext();
  // Counts a chain waiting for a handler thread; false when the queue (or
  // the client's share of it) is full.
  bool Enqueue(const std::string& client, std::function<void()> task);
  void Dequeued(std::chrono::steady_clock::duration waited);
 public:
  bool Saturated() const { return pool_.Full(); }
  // Gives the memory of a peak of connections back to the system.
  void TrimAfterPeak();

 private:
  // Stopped, or stopping in order: answers close their connections.
  bool Closing() const { return stopped_.load() || draining_.load(); }

  // Connections left in the io_context die with it, so what they touch is
  // declared before it; the pool posts into it, so it is declared after.
  const Engine& engine_;
  const ServerOptions options_;
  uint16_t port_ = 0;
  Admission admission_;
  std::atomic<bool> trimming_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> accepting_{false};
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;  // the first one also accepts
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Sweeper>> sweepers_;  // one per event loop, its timer bound to it
  std::atomic<size_t> next_context_{0};
  boost::asio::ip::tcp::acceptor acceptor_;
  HandlerPool pool_;
};

}  // namespace api::engine
