/*
 * Gives tests the addresses of a running stack from the environment, runs scripts/stack as a child
 * process, and supplies helpers for names, ports and reachability. The shared stack's accessors go
 * through RequireEnv, which fails the current test and throws, so they never hand back an empty
 * address. PrivateStack uses the same RunStackCommand on a directory it makes: start, then a read
 * of the env file found there into a map, and stop when the object goes. Its accessors read that
 * map and not the process environment, so a private stack and the shared one can be used side by
 * side.
 */
#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#ifndef VORL_SOURCE_DIR
#error "VORL_SOURCE_DIR must be defined (tests/support/CMakeLists.txt does it)"
#endif

namespace {

// Takes one to five digits and gives 0 for anything else, signs and spaces included, so callers
// can read 0 as "no port". The length limit keeps the sum well inside an int until the range
// check: "99999" is summed and then becomes 0, "06379" gives 6379.
int ToPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

int RequirePort(const char* name) {
  std::string value = RequireEnv(name);
  int port = ToPort(value);
  if (port == 0) {
    std::string msg = std::string(name) + "=" + value + " is not a port number";
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  return port;
}

}  // namespace

std::string RequireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  std::string msg = std::string("environment variable ") + name +
                    " is not set: this test needs the local stack. Run it through scripts/test, "
                    "or start a stack with `eval \"$(scripts/stack start DIR)\"` first.";
  ADD_FAILURE() << msg;
  throw std::runtime_error(msg);
}

std::string StackNatsUrl() { return RequireEnv("VORL_NATS_URL"); }
int StackNatsPort() { return RequirePort("VORL_NATS_PORT"); }
std::string StackMongoUri() { return RequireEnv("VORL_MONGO_URI"); }
int StackMongoPort() { return RequirePort("VORL_MONGO_PORT"); }
std::string StackRedisAddr() { return RequireEnv("VORL_REDIS_ADDR"); }
int StackRedisPort() { return RequirePort("VORL_REDIS_PORT"); }
std::string StackDir() { return RequireEnv("VORL_STACK_DIR"); }

std::string MongoUriWithDb(const std::string& base, const std::string& db) {
  std::string uri = base;
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri + db + "?connectTimeoutMS=3000";
}

std::string SourceDir() { return VORL_SOURCE_DIR; }

int RunStackCommand(const std::string& verb) { return RunStackCommand(verb, StackDir()); }

int RunStackCommand(const std::string& verb, const std::string& dir, const std::vector<std::string>& extra) {
  // fork/exec rather than std::system: the child closes every descriptor
  // above 2 first, so the servers that the script starts inherit none of
  // this test's sockets or pipes. Its standard output goes to stderr.
  std::string script = SourceDir() + "/scripts/stack";
  std::vector<std::string> args = {"bash", script, verb, dir};
  args.insert(args.end(), extra.begin(), extra.end());
  // These pointers lead into the strings of args, so args must not change from here to the exec.
  // The array is built before the fork to leave the child nothing to allocate: after a fork in a
  // threaded process another thread's heap lock may be held for good.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(2, 1);
    // When the kernel refuses close_range, the loop closes the descriptors one by one, up to
    // 65535.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execv("/bin/bash", argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Only an interrupting signal leads to another wait; returning on it would leave the child
  // unreaped and its status lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status, so it gives -1, as a failed fork does.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::string name;
  // "a.b c/d$" becomes "a_b_c_d_". The cut counts bytes, and each byte of a multibyte character
  // turns into its own '_'.
  for (char c : prefix.substr(0, 24)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += ok ? c : '_';
  }
  if (name.empty()) name = "t";
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::ostringstream out;
  // std::hex comes after the pid and the counter, which stay decimal. The mask keeps 40 bits, at
  // most ten hex digits, so the longest name is 24 + 10 + 10 + 10 characters and three '_', 57 in
  // all.
  out << name << '_' << ::getpid() << '_' << counter.fetch_add(1) << '_' << std::hex
      << (static_cast<unsigned long long>(micros) & 0xffffffffffULL);
  return out.str();
}

bool TcpReachable(const std::string& host, int port, int timeout_ms) {
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool reached = false;
  // Addresses are tried in turn until one connects. The timeout applies to each of them, so a host
  // with two silent addresses can take twice timeout_ms.
  for (addrinfo* ai = res; ai != nullptr && !reached; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // POLLOUT is also reported when the connection attempt has failed, so SO_ERROR decides: 0
      // means connected, anything else is the reason it was not.
      if (::poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) reached = true;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return reached;
}

std::pair<std::string, int> SplitHostPort(const std::string& addr) {
  // The last colon separates the port, so "[::1]:80" gives "[::1]" and 80.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  return {addr.substr(0, colon), ToPort(addr.substr(colon + 1))};
}

PrivateStack::PrivateStack() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorl-stack-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so templ is the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::string msg = "mkdtemp " + templ + ": " + std::strerror(errno);
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  dir_ = templ;
  int status = RunStackCommand("start", dir_);
  std::ifstream env(dir_ + "/env");
  std::string line;
  while (std::getline(env, line)) {
    // "export VORL_NATS_PORT=4222" is stored as VORL_NATS_PORT with "4222". The split is at the
    // first '=', so a value may contain more of them.
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    auto eq = line.find('=');
    if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (status != 0 || vars_.count("VORL_NATS_URL") == 0) {
    // The destructor does not run for an object whose constructor throws, so whatever did start
    // has to be stopped here.
    RunStackCommand("stop", dir_);
    std::string msg = "scripts/stack start " + dir_ + " failed (status " + std::to_string(status) +
                      "); its output is above";
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
}

PrivateStack::~PrivateStack() {
  if (!dir_.empty()) RunStackCommand("stop", dir_);
}

// The three ports are 0 when the env file lacks the variable; unlike the StackNatsPort() family,
// nothing fails or throws here.
int PrivateStack::NatsPort() const { return ToPort(Var("VORL_NATS_PORT")); }
int PrivateStack::MongoPort() const { return ToPort(Var("VORL_MONGO_PORT")); }
int PrivateStack::RedisPort() const { return ToPort(Var("VORL_REDIS_PORT")); }

int PrivateStack::Run(const std::string& verb) const { return RunStackCommand(verb, dir_); }

std::string PrivateStack::Var(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}
