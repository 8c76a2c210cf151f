/*
 * Supplies the bus tests with captured output, free ports, a private server, child processes and
 * running buses. Printed text enters OutputCapture through a listener and is guarded by a mutex,
 * so tests can wait for lines printed on other threads. FreePort claims the ports on which
 * PrivateNats starts its server, and Spawn launches both that server and ChildProcess. StartRun
 * expects replyers to be registered beforehand, then runs the bus on a detached thread and asks a
 * probe replyer until it answers.
 */
#include "tests/comm/nats_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "comm/output.h"
#include "tests/support/servers.h"

extern char** environ;

using namespace std::chrono_literals;

OutputCapture::OutputCapture() {
  // The listener holds this, so the destructor has to unregister it through the stored id.
  id_ = comm::AddOutputListener([this](std::string_view text) {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(text);
    }
    // Notifying after the lock is released lets a woken waiter take mu_ at once.
    cv_.notify_all();
  });
}

OutputCapture::~OutputCapture() { comm::RemoveOutputListener(id_); }

std::vector<std::string> OutputCapture::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::string OutputCapture::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& w : writes_) out += w;
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". Text split over two writes is
// not found, and needle must be non-empty for the search to advance.
static size_t CountIn(const std::vector<std::string>& writes, const std::string& needle) {
  size_t n = 0;
  for (const auto& w : writes) {
    for (size_t pos = w.find(needle); pos != std::string::npos; pos = w.find(needle, pos + needle.size())) ++n;
  }
  return n;
}

size_t OutputCapture::Count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  return CountIn(writes_, needle);
}

bool OutputCapture::WaitFor(const std::string& needle, size_t times, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first sleep, so text written before the call counts. It
  // uses CountIn because Count would lock mu_ a second time.
  return cv_.wait_for(lock, timeout, [&] { return CountIn(writes_, needle) >= times; });
}

// A port that binds now, chosen at random below the kernel's ephemeral range
// (where outgoing connections never take it) and claimed by a marker file, so
// that tests running in parallel processes are never handed the same port
// before the server it is meant for has bound it. A claim expires after 30
// minutes.
int FreePort() {
  // The mutex orders threads of this process; the marker files do the same between processes.
  static std::mutex mu;
  std::lock_guard lock(mu);
  int ephemeral_low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
    std::fclose(f);
  }
  // With the fallback of 32768 the candidates are 10000 to 32767.
  const int low = 10000, high = ephemeral_low - 1;
  if (high - low < 1000) throw std::runtime_error("no room for test ports below the ephemeral range");
  const std::filesystem::path claims = std::filesystem::temp_directory_path() / "vorl-test-ports";
  std::filesystem::create_directories(claims);
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int port = pick(rng);
    std::filesystem::path claim = claims / std::to_string(port);
    std::error_code ec;
    // An error here normally means that no claim exists, and the code goes on to create one.
    auto written = std::filesystem::last_write_time(claim, ec);
    if (!ec && std::filesystem::file_time_type::clock::now() - written < std::chrono::minutes(30)) continue;
    if (!ec) std::filesystem::remove(claim, ec);
    // O_EXCL makes the claim atomic: when two processes pick the same port, one creates the file
    // and the other moves on to a new pick.
    int cfd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (cfd < 0) continue;
    ::close(cfd);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The bind only tests the port, and the socket is closed before returning. If it fails, the
    // claim stays, so that port is passed over until the claim expires.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free test port found");
}

// With an out_fd only standard output is redirected and standard error is inherited; with -1 both
// go to /dev/null. The program is looked up in PATH.
static pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    // The duplicate made by dup2 does not inherit close-on-exec, so it survives into the child
    // while the original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

PrivateNats::PrivateNats() : port_(FreePort()), monitor_port_(FreePort()) {
  std::string templ = testing::TempDir() + "nats-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real directory name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  Start();
}

PrivateNats::~PrivateNats() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Does nothing while a server is running. A restart reuses the ports and the storage directory, so
// clients can reconnect to the same URL. Returns once the port accepts connections.
void PrivateNats::Start() {
  if (pid_ > 0) return;
  pid_ = Spawn({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_), "-m", std::to_string(monitor_port_), "-js",
                "-sd", dir_},
               -1);
  for (int i = 0; i < 200; ++i) {
    if (TcpReachable("127.0.0.1", port_, 200)) return;
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "nats-server on port " << port_ << " did not start";
  throw std::runtime_error("nats-server did not start");
}

void PrivateNats::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string PrivateNats::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

static std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

// An unreachable monitor or unparsable answer gives an empty list, so callers can poll. Matches
// are gathered over all listed connections, and one connection may contribute several.
std::vector<boost::json::object> PrivateNats::Subscriptions(const std::string& subject) const {
  std::vector<boost::json::object> out;
  boost::json::error_code ec;
  auto doc = boost::json::parse(HttpGet(monitor_port_, "/connz?subs=detail&limit=1000"), ec);
  if (ec || !doc.is_object()) return out;
  const auto* conns = doc.as_object().if_contains("connections");
  if (!conns || !conns->is_array()) return out;
  for (const auto& c : conns->as_array()) {
    const auto* subs = c.as_object().if_contains("subscriptions_list_detail");
    if (!subs || !subs->is_array()) continue;
    for (const auto& s : subs->as_array()) {
      if (s.as_object().at("subject").as_string() == subject) out.push_back(s.as_object());
    }
  }
  return out;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The parent closes its write end after the spawn; otherwise the read end would never report end
  // of file once the child exits.
  pid_ = Spawn(argv, fds[1]);
  ::close(fds[1]);
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // After a successful Wait the pid may belong to another process, so it must not be signalled
  // again.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::readSome(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(out_, buf, sizeof buf);
  // At end of file poll returns immediately, and the sleep keeps the waiting loops from spinning.
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
  else std::this_thread::sleep_for(10ms);
}

bool ChildProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    readSome(50);
  }
  return true;
}

std::string ChildProcess::Output() {
  readSome(0);
  return output_;
}

void ChildProcess::Signal(int sig) { ::kill(pid_, sig); }

// Output is drained between the checks, so a child that prints a lot cannot block on a full pipe
// and miss its exit.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    readSome(10);
  }
}

void StartRun(const std::shared_ptr<comm::NatsBus>& bus, bool probe) {
  static std::mutex mu;
  // The vector is deliberately left allocated: a static object would be destroyed at exit and
  // release buses that detached threads still use.
  static auto* running = new std::vector<std::shared_ptr<comm::NatsBus>>();
  std::string subject = UniqueName("probe");
  // The probe has to be added before Run starts, because replyers added later are not subscribed
  // until a reconnect.
  if (probe) {
    bus->AddReplyers({comm::MakeReplyer<boost::json::value>(
        subject, [](natsMsg*, boost::json::value&) -> comm::AnyValue { return std::string("up"); })});
  }
  {
    std::lock_guard lock(mu);
    running->push_back(bus);
  }
  std::thread([b = bus.get()] { b->Run(); }).detach();
  if (!probe) return;
  for (int i = 0; i < 100; ++i) {
    std::string up;
    if (!bus->Request(subject, std::string("ping"), 200ms, &up) && up == "up") return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the replyers of the bus were not subscribed";
}

std::shared_ptr<comm::NatsBus> Connect(const std::string& url, int maxReconnect, int reconnDelaySecond) {
  auto [bus, err] = comm::NewNatsBus(url, maxReconnect, reconnDelaySecond);
  if (err) {
    ADD_FAILURE() << "connect to " << url << ": " << err.Message();
    throw std::runtime_error("no bus");
  }
  return bus;
}

std::string RawRequest(comm::NatsBus& bus, const std::string& subject, const std::string& payload, int timeout_ms,
                       natsStatus* status) {
  // The caller owns the reply message and must destroy it, after its bytes are copied by length
  // rather than up to a null byte.
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, bus.Connection(), subject.c_str(), payload.data(),
                                        static_cast<int>(payload.size()), timeout_ms);
  if (status) *status = s;
  if (s != NATS_OK) return {};
  std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return out;
}
