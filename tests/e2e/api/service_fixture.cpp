/*
 * Runs the service and its configuration responder as child processes and gathers what they print.
 * Process pairs each child with a reader thread that fills two strings under a mutex, while the
 * owner polls for the exit status. VorlService writes the configuration files, waits for the
 * responder to answer and only then starts the service; its destructor ends both before it drops
 * the databases. The last functions check replies and build request bodies.
 */
#include "tests/e2e/api/service_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "comm/nats.h"
#include <boost/json.hpp>
#include "tests/support/child_process.h"
#include "tests/support/servers.h"

#ifndef VORL_BIN
#error "VORL_BIN must name the service binary"
#endif
#ifndef VORL_CONFIGER
#error "VORL_CONFIGER must name the configuration responder"
#endif

using namespace std::chrono_literals;

namespace {

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::filesystem::path& cwd, const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
  // back the reader's end of file. For the same reason the parent closes its own write ends after
  // the spawn.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = SpawnChild(argv, cwd.string(), ChildEnv(env), out[1], err[1]);
  if (pid_ < 0) throw std::runtime_error("fork");
  ::close(out[1]);
  ::close(err[1]);
  // Draining both pipes in one thread keeps the child from blocking on a full pipe, whichever
  // stream it writes to.
  reader_ = std::thread([this, o = out[0], e = err[0]] {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A closed stream has fd -1, which poll ignores. A hang-up still leads to read, which
        // delivers what is left in the pipe before it returns 0.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          if (i == 0) out_closed_ = true;
        }
      }
      cv_.notify_all();
    }
  });
}

Process::~Process() {
  // Without a status the child has not been reaped, so the pid is still its own. Killing it closes
  // its pipe ends, which lets the reader finish and join return.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  if (reader_.joinable()) reader_.join();
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForOut(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The end of standard output also ends the wait, so a child that dies early does not use up the
  // timeout. The second search tells the two cases apart.
  return cv_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos || out_closed_; }) &&
         out_.find(needle) != std::string::npos;
}

void Process::Reap(bool block) {
  // A reaped pid may be reused by the system, so waitpid must not run again.
  if (status_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  // An exit with 2 gives 2; an end by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::Signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

// Polls every 10 ms and tries to reap before it looks at the deadline, so Wait(0ms) serves as a
// quick check whether the child has ended.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Reap(false);
    if (status_) {
      if (reader_.joinable()) reader_.join();  // the whole output is in
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

VorlService::VorlService(ServiceOptions options) : port_(options.port != 0 ? options.port : FreePort()) {
  std::string templ = testing::TempDir() + "vorl-e2e-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  central_db_ = UniqueName("central");
  dbs_.push_back(central_db_);
  seed_ = std::make_unique<Seed>(StackMongoUri(), central_db_);

  WriteFile(dir_ / "configer.yaml", "tree-mongo: \"" + MongoUriWithDb(StackMongoUri(), central_db_) + "\"\n" +
                                        "redis: \"" + (options.redis_addr.empty() ? StackRedisAddr() : options.redis_addr) +
                                        "#0\"\n");
  // The override reaches only the service. The responder and the probe stay on the private server,
  // so set-up succeeds even when the service is given an address where nothing answers.
  std::string nats_url = options.nats_url.empty() ? nats_.Url() : options.nats_url;
  // extra_yaml comes last, after the Nats block: unindented lines start new top-level keys, while
  // lines indented by two spaces would continue Nats.
  WriteFile(dir_ / "app.yaml", "Name: \"" + options.name + "\"\nPort: " + std::to_string(port_) +
                                   "\nJwt:\n  Realm: e2e\n  Key: " + kSecret + "\n  TimeoutHour: 1\nLog:\n  FileName: " +
                                   (dir_ / "vorl.log").string() + "\nNats:\n  Url: " + nats_url +
                                   "\n  MaxReconnect: -1\n  ReconnDelaySecond: 1\n" + options.extra_yaml);
  if (!options.static_dir.empty()) {
    std::filesystem::create_directory_symlink(options.static_dir, dir_ / "static");
  } else {
    std::filesystem::create_directories(dir_ / "static/sub");
    std::filesystem::create_directories(dir_ / "static/empty");
    WriteFile(dir_ / "static/a.txt", "static a\n");
    WriteFile(dir_ / "static/sub/b.txt", "static b\n");
    // The target is relative to static/, so static/up is the directory above it and
    // static/up/app.yaml reaches the file that holds kSecret.
    std::filesystem::create_directory_symlink("..", dir_ / "static/up");
  }

  configer_ = std::make_unique<Process>(std::vector<std::string>{VORL_CONFIGER, nats_.Url(), "configer.yaml"}, dir_);
  // The responder is ready once it answers.
  auto probe = Connect(nats_.Url());
  bool answered = false;
  // Gives up after 200 tries of at most 200 + 25 ms, about 45 s.
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = !probe->RequestConfigDev("redis", 200ms).err;
    if (!answered) std::this_thread::sleep_for(25ms);
  }
  if (!answered) {
    ADD_FAILURE() << "vorl-configer does not answer: " << configer_->Out() << configer_->Err();
    throw std::runtime_error("no configuration responder");
  }

  vorl_ = std::make_unique<Process>(std::vector<std::string>{VORL_BIN, "-conf", "app.yaml"}, dir_);
  if (!options.wait_ready) return;
  for (int i = 0; i < 800; ++i) {
    if (TcpReachable("127.0.0.1", port_, 100)) return;
    // An early exit ends the loop at once instead of running through all 800 tries. Wait has then
    // joined the reader, so the message below holds the complete output.
    if (vorl_->Wait(0ms)) break;
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "vorl did not start listening on " << port_ << "\nstdout:\n"
                << vorl_->Out() << "\nstderr:\n"
                << vorl_->Err();
  throw std::runtime_error("vorl did not start");
}

VorlService::~VorlService() {
  // After a failure the service is stopped first, so that Wait can collect its whole output; only
  // the last 20000 characters of standard output are shown.
  if (testing::Test::HasFailure() && vorl_) {
    vorl_->Signal(SIGKILL);
    vorl_->Wait(5s);
    std::string out = vorl_->Out();
    if (out.size() > 20000) out = "..." + out.substr(out.size() - 20000);
    std::fprintf(stderr, "---- vorl stdout:\n%s\n---- vorl stderr:\n%s\n", out.c_str(), vorl_->Err().c_str());
  }
  // Both children end before the databases are dropped, because MongoDB creates a database again
  // on the next write to it.
  vorl_.reset();
  configer_.reset();
  // An exception leaving a destructor would terminate the test program, so it is recorded as a
  // test failure.
  try {
    seed_->DropDatabases(dbs_);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::error_code ec;
  // remove_all deletes symbolic links without following them, so the folder behind static_dir and
  // the target of static/up are not entered through the links.
  std::filesystem::remove_all(dir_, ec);
}

std::string VorlService::LibraryDb() {
  // The name is recorded before anything is written under it, so the destructor drops it even if
  // the test stops halfway.
  dbs_.push_back(UniqueName("lib"));
  return dbs_.back();
}

boost::json::object Envelope(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << reply.body;
    // The checks do not stop the test, so the caller goes on with an empty object here.
    return {};
  }
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // Boost.JSON keeps the keys in the order of the text, so this also catches the right keys in a
  // wrong order.
  EXPECT_EQ(keys, (std::vector<std::string>{"errorNo", "result", "errorDesc"})) << reply.body;
  return v.as_object();
}

std::string HistoryBody(const std::string& dbId, long long step, const std::string& start, const std::string& end) {
  // The times pass through unchecked, so a test can send malformed ones; serialize escapes any
  // quotes in them.
  boost::json::object body{{"dbId", dbId}, {"step", step}, {"startTime", start}, {"endTime", end}};
  return boost::json::serialize(body);
}
