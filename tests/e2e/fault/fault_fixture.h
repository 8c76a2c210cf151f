// Fixtures of the fault tests: the built service and configuration
// responder as child processes on a PrivateStack, a reconnecting event
// publisher, MongoDB seeding, and /proc readings. The HTTP and raw TCP
// clients are those of tests/support/http_client.h.
#pragma once

#include <nats/nats.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/lines.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

using Clock = std::chrono::steady_clock;

// Everything a child wrote on one stream, with the time each chunk arrived.
class StreamLog {
 public:
  void Append(const char* data, size_t n);
  std::string Text() const;
  size_t Count(const std::string& needle) const;
  // When the `times`-th occurrence of `needle` arrived; nothing when it has
  // not within `timeout`.
  std::optional<Clock::time_point> WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                                           size_t times = 1) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  std::vector<std::pair<size_t, Clock::time_point>> chunks_;  // end offset, arrival
};

struct ServiceOptions {
  std::string db_name;                                // database of the "tree-mongo" answer
  std::string mongo_query = "connectTimeoutMS=3000";  // and its options
  // Delay after each read of the service's standard output (a slow consumer).
  std::chrono::microseconds stdout_read_delay{0};
  // The NATS URL (list) of both processes; empty: the stack's.
  std::string nats_url;
  // More lines of the "Nats:" section, each "  Key: value\n".
  std::string nats_settings;
  // Whole sections appended to app.yaml ("Http:\n  DrainSecond: 5\n").
  std::string extra_yaml;
  // The HTTP port; 0: a free one.
  int port = 0;
};

// vorl-configer and vorl -conf app.yaml on the stack, in a directory of
// their own. The constructor returns once the HTTP port accepts; it fails
// the test (and throws) when the service does not get there within 30 s.
class ServiceProcess {
 public:
  ServiceProcess(const PrivateStack& stack, ServiceOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& Name() const { return name_; }
  const StreamLog& Out() const { return out_; }
  const StreamLog& Err() const { return err_; }

  void Signal(int sig) const;
  // The exit status (128 + signal when killed), or nothing after `timeout`.
  // The output readers have seen the end of both streams when it returns a value.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  void Stop();

  TempDir dir_;
  std::string name_ = "vorl";
  int port_ = 0;
  pid_t configer_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> exited_{false};  // the output readers stop pausing
  StreamLog out_, err_;
  std::thread out_reader_, err_reader_;
};

// Threads that are told to stop and joined when the group goes away, also
// when an assertion leaves the test early.
class ThreadGroup {
 public:
  ~ThreadGroup() { StopAndJoin(); }
  template <class F>
  void Start(F f) {
    threads_.emplace_back(std::move(f));
  }
  const std::atomic<bool>& Stopping() const { return stop_; }
  void StopAndJoin() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The two statistics endpoints of the service named `name`.
std::string TypesTarget(const std::string& name, const std::string& db_id);
std::string InfoTarget(const std::string& name);
std::string InfoBody(const std::string& db_id);
// "errorNo" of an envelope, or -1 when the body is not one.
int64_t EnvelopeErrorNo(const std::string& body);

// A NATS connection that reconnects without limit every 100 ms and buffers
// publishes while disconnected.
class EventPublisher {
 public:
  explicit EventPublisher(const std::string& url);
  ~EventPublisher();
  natsStatus Publish(const std::string& subject, const std::string& def_id, const std::string& db_id);
  natsStatus Flush(std::chrono::milliseconds timeout);
  // When the latest reconnect happened, if any.
  std::optional<Clock::time_point> LastReconnect() const;

 private:
  static void OnReconnected(natsConnection*, void* self);
  natsConnection* nc_ = nullptr;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> reconnected_;
};

// A library in the stack's MongoDB: its "database" document in the default
// database `default_db`, one definition per entry of `def_ids` (all of type
// 10, all counting the collection `collection`), and `items` documents in
// that collection of the library's own database.
struct Library {
  std::string id;  // 24 hex digits
  std::string name;
};
Library SeedLibrary(const PrivateStack& stack, const std::string& default_db, const std::vector<std::string>& def_ids,
                    const std::string& collection, int items);
// The "defId" of every snapshot in the library's "assetcount", in store order.
std::vector<std::string> SnapshotDefIds(const PrivateStack& stack, const Library& lib);

// Readings of /proc/<pid>.
struct ProcReading {
  int threads = 0;
  int64_t rss_kib = 0;
  int fds = 0;
};
ProcReading ReadProc(pid_t pid);

// Standard error of the service less the MongoDB driver's notice that it
// keeps its counters in memory (printed when a /dev/shm file of an earlier
// process with the same pid is still there).
std::string UnexpectedErrors(const std::string& err);
