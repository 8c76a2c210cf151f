#include "tests/e2e/partition/partition_hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Script() { return SourceDir() + "/tests/e2e/partition/net_hosts.sh"; }

int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  throw std::runtime_error("no ip command (iproute2)");
}

int RunCommand(const std::vector<std::string>& args, std::string* out) {
  char path[] = "/tmp/vorl-partition-cmd-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::unlink(path);
  pid_t pid = SpawnChild(args, "/", ChildEnv(), fd, fd);
  int rc = pid < 0 ? -1 : WaitStatus(pid);
  if (out) {
    out->clear();
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return rc;
}

Hosts::Hosts(std::vector<std::string> names)
    : prefix_("vp" + std::to_string(::getpid())), names_(std::move(names)) {
  std::vector<std::string> args{"/bin/bash", Script(), "up", prefix_};
  args.insert(args.end(), names_.begin(), names_.end());
  std::string out;
  if (RunCommand(args, &out) != 0) {
    args[2] = "down";
    RunCommand(args);
    throw std::runtime_error("making the test hosts failed (root, ip and nft are needed):\n" + out);
  }
}

Hosts::~Hosts() {
  Leave();
  std::vector<std::string> args{"/bin/bash", Script(), "down", prefix_};
  args.insert(args.end(), names_.begin(), names_.end());
  RunCommand(args);
}

std::string Hosts::Ip(const std::string& host) const {
  auto it = std::find(names_.begin(), names_.end(), host);
  if (it == names_.end()) throw std::runtime_error("no test host " + host);
  return "198.18.0." + std::to_string(it - names_.begin() + 1);
}

void Hosts::Cut(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
  auto block = [&](const std::string& host, const std::vector<std::string>& peers) {
    std::string set;
    for (const auto& p : peers) set += (set.empty() ? "" : ", ") + Ip(p);
    std::string out;
    if (RunCommand({IpCommand(), "netns", "exec", Ns(host), "nft", "add element inet fault blocked { " + set + " }"},
                   &out) != 0)
      throw std::runtime_error("nft on " + host + ": " + out);
  };
  for (const auto& h : a) block(h, b);
  for (const auto& h : b) block(h, a);
}

void Hosts::HealAll() const {
  for (const auto& h : names_) RunCommand({IpCommand(), "netns", "exec", Ns(h), "nft", "flush set inet fault blocked"});
}

void Hosts::Enter(const std::string& host) {
  if (home_ < 0) home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + Ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot enter the network namespace of " + host);
  }
  ::close(fd);
}

void Hosts::Leave() {
  if (home_ < 0) return;
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
  home_ = -1;
}

HostProcess::HostProcess(const Hosts& hosts, const std::string& host, std::vector<std::string> args, std::string log,
                         std::string cwd)
    : log_(std::move(log)), cwd_(std::move(cwd)) {
  argv_ = {IpCommand(), "netns", "exec", hosts.Ns(host)};
  argv_.insert(argv_.end(), args.begin(), args.end());
  Start();
}

HostProcess::~HostProcess() { Kill(); }

void HostProcess::Start() {
  if (pid_ > 0) return;
  int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log_);
  pid_ = SpawnChild(argv_, cwd_, ChildEnv(), fd, fd);
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

void HostProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  WaitStatus(pid_);
  pid_ = -1;
}

void HostProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool HostProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string HostProcess::Log() const { return ReadFile(log_); }
