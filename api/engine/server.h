#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/engine/admission.h"
#include "api/engine/connection_host.h"
#include "api/engine/deadline_sweeper.h"
#include "api/engine/engine.h"
#include "api/engine/listener.h"
#include "api/engine/socket.h"
#include "api/engine/task_queue.h"
#include "comm/error.h"

namespace api::engine {

// The HTTP/1.1 server: each network thread runs its own io_context, to
// which accepted connections are dealt in turn; it reads, writes and runs
// inline chains. Other handlers run on a separate pool so that a slow one
// cannot stall the network.
class Server final : private ConnectionHost {
 public:
  Server(const Engine& engine, const ServerOptions& options);
  // The chains that may block go to `queue` instead of a HandlerPool sized by the options.
  Server(const Engine& engine, const ServerOptions& options, std::unique_ptr<TaskQueue> queue);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  comm::Error Listen(const std::string& address) { return listener_.Listen(address); }
  uint16_t Port() const { return listener_.Port(); }
  // Serves until Stop; returns once the event loops and the handler threads
  // have ended.
  void Run();
  void Stop();

  // The orderly stop, in this order. StopAccepting closes the listening
  // socket (returns once it is closed), so that a new connection is
  // refused.
  void StopAccepting() { listener_.StopAccepting(); }
  // From now on every answer closes its connection; connections waiting
  // for their next request are closed now, and one that has not begun its
  // first request gets kFirstRequestGrace for it.
  void CloseIdle();
  // Waits until every connection has gone (its request answered); false
  // when some are still open at `deadline`.
  bool WaitForConnections(Clock::time_point deadline);
  // When the wait ran out: the requests not answered yet are answered 503
  // with Retry-After and their connections closed, rather than cut without
  // a word when the process ends (an answer begun in parts is ended without
  // its last part); a connection writing its answer goes on.
  void CutShort();
  using ConnectionHost::kFirstRequestGrace;

  // As many chains wait for a handler thread as may, over all clients, or
  // every thread is busy and a new client's chain would wait (TaskQueue::Saturated).
  bool Saturated() const { return queue_->Saturated(); }

 private:
  // Serves (or refuses, past the caps) an accepted connection on event loop `loop`.
  void Adopt(Socket socket, size_t loop);
  bool Enqueue(const std::string& client, std::function<void()> task) override;
  void Dequeued(Clock::duration waited) override;
  // Gives the memory of a peak of connections back to the system, once the
  // wave of closes has passed.
  void TrimAfterPeak();
  // Runs `step` on every event loop's sweeper.
  void OnEverySweeper(void (DeadlineSweeper::*step)());

  // Connections left in the io_context die with it, so what they touch is
  // the host's (see ConnectionHost); the queue's threads post into
  // it, so it is declared after.
  std::atomic<bool> trim_pending_{false};
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;  // the first one also accepts
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<DeadlineSweeper>> sweepers_;  // one per event loop, its timer bound to it
  Listener listener_;
  std::unique_ptr<TaskQueue> queue_;
};

}  // namespace api::engine
