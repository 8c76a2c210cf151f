// The built service as a client sees it: a child process in a directory of
// its own, with a private nats-server and a configuration responder that
// points it at a database of its own on the stack's MongoDB.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/comm/nats_fixture.h"
#include "tests/e2e/api/seed.h"
#include "tests/support/http_client.h"
#include "tests/support/servers.h"

// A child process whose standard output and error are collected while it runs.
class Process {
 public:
  // Runs argv in cwd with this process's environment less NATS, MONGO and
  // REDIS, plus env ("NAME=value").
  Process(std::vector<std::string> argv, const std::filesystem::path& cwd, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Out() const;
  std::string Err() const;
  // Waits until standard output holds `needle` (false on time-out or exit).
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Signal(int sig) const;
  // The exit status (128 + signal when killed); nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  pid_t Pid() const { return pid_; }

 private:
  void Reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  bool out_closed_ = false;
  std::thread reader_;
};

struct ServiceOptions {
  std::string name = "stat";  // AppConf Name, the route prefix
  int port = 0;               // 0: a free port
  std::string nats_url;       // empty: the private nats-server
  bool wait_ready = true;     // wait until the HTTP port answers
  std::string static_dir;     // non-empty: static/ is this folder instead of the test files
  std::string extra_yaml;     // appended to app.yaml (whole lines)
  std::string redis_addr;     // the "redis" answer's host:port; empty: the stack's Redis
};

// A private nats-server, vorl-configer on it and the vorl binary, in a temp
// directory with app.yaml, configer.yaml and static/ (a.txt, sub/b.txt, an
// empty directory and a symbolic link that leads out of static/). The
// "tree-mongo" answer names a database of its own (CentralDb()), dropped at
// the end with every database handed out by LibraryDb().
class VorlService {
 public:
  explicit VorlService(ServiceOptions options = {});
  ~VorlService();
  VorlService(const VorlService&) = delete;
  VorlService& operator=(const VorlService&) = delete;

  int Port() const { return port_; }
  std::string NatsUrl() const { return nats_.Url(); }
  const std::string& CentralDb() const { return central_db_; }
  const std::filesystem::path& Dir() const { return dir_; }
  Process& Proc() { return *vorl_; }
  // A fresh database name for one library, dropped with the service.
  std::string LibraryDb();
  // Writes into CentralDb() and the library databases.
  Seed& Mongo() { return *seed_; }

  HttpReply Get(const std::string& target, const std::string& body = "", const HttpHeaders& headers = {}) const {
    return HttpDo(port_, "GET", target, headers, body);
  }

  // The text of app.yaml holds this, so a leaked file shows in a body.
  static constexpr const char* kSecret = "jwt-key-not-for-clients";

 private:
  PrivateNats nats_;
  std::filesystem::path dir_;
  int port_;
  std::string central_db_;
  std::vector<std::string> dbs_;
  std::unique_ptr<Seed> seed_;
  std::unique_ptr<Process> configer_;
  std::unique_ptr<Process> vorl_;
};

// The envelope of an API answer; fails the test unless the answer is HTTP 200
// with a JSON object of the envelope's three keys in order.
boost::json::object Envelope(const HttpReply& reply);

// The request body of the count history endpoint.
std::string HistoryBody(const std::string& dbId, long long step, const std::string& start, const std::string& end);
