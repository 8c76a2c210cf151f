// Fixtures of the bus tests: printed output, a private nats-server, child
// processes, and running buses.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/nats.h"

// Collects every write to standard output made through comm::Print while alive.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();

  std::vector<std::string> Writes() const;
  std::string All() const;
  size_t Count(const std::string& needle) const;
  // Waits until `needle` has been written at least `times` times.
  bool WaitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int id_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> writes_;
};

// A free TCP port on 127.0.0.1.
int FreePort();

// A nats-server with JetStream of one test, on its own port, with a
// monitoring port; it can be stopped and started again on the same ports.
class PrivateNats {
 public:
  PrivateNats();
  ~PrivateNats();
  void Start();
  void Stop();
  std::string Url() const;
  int Port() const { return port_; }
  // The subscriptions the server holds for `subject`, as {"subject", "qgroup"} objects.
  std::vector<boost::json::object> Subscriptions(const std::string& subject) const;

 private:
  int port_;
  int monitor_port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// A program run with its standard output read into an OutputCapture-like buffer.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Output();
  void Signal(int sig);
  // The wait status; -1 when the child has not ended within the timeout.
  int Wait(std::chrono::milliseconds timeout);
  pid_t Pid() const { return pid_; }

 private:
  void readSome(int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  bool reaped_ = false;
};

// Runs bus->Run() on a task of its own. A running bus is never destroyed, so
// it is kept alive for the rest of the process. When `probe` is set, waits
// until the replyers registered before the call are subscribed.
void StartRun(const std::shared_ptr<comm::NatsBus>& bus, bool probe = true);

// A connected bus or a failed test.
std::shared_ptr<comm::NatsBus> Connect(const std::string& url, int maxReconnect = -1, int reconnDelaySecond = 1);

// Sends `payload` as a request and returns the raw reply ("" on failure, with the status).
std::string RawRequest(comm::NatsBus& bus, const std::string& subject, const std::string& payload,
                       int timeout_ms = 2000, natsStatus* status = nullptr);
