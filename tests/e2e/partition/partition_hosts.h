// Test hosts of the partition runs: network namespaces on a bridge of their
// own (tests/e2e/partition/net_hosts.sh), links cut and healed with nftables,
// and programs started on a host, signalled, killed and started again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Hosts {
 public:
  // Host number i (from 1) of `names` gets 198.18.0.i.
  explicit Hosts(std::vector<std::string> names);
  ~Hosts();
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  std::string Ns(const std::string& host) const { return prefix_ + "-" + host; }
  std::string Ip(const std::string& host) const;
  // Drops every packet between each host of `a` and each host of `b`.
  void Cut(const std::vector<std::string>& a, const std::vector<std::string>& b) const;
  void HealAll() const;
  // Moves the calling thread, and the threads it starts from then on, onto
  // `host`; Leave() brings it back.
  void Enter(const std::string& host);
  void Leave();

 private:
  std::string prefix_;
  std::vector<std::string> names_;
  int home_ = -1;
};

// `ip netns exec NS args...` with output appended to `log`; the process is
// the program itself (ip execs it), so signals reach it directly.
class HostProcess {
 public:
  HostProcess(const Hosts& hosts, const std::string& host, std::vector<std::string> args, std::string log,
              std::string cwd = "/");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void Start();
  // SIGKILL and reaped.
  void Kill();
  void Signal(int sig) const;
  bool Running();
  std::string Log() const;
  const std::string& LogPath() const { return log_; }

 private:
  std::vector<std::string> argv_;
  std::string log_, cwd_;
  pid_t pid_ = -1;
};

// Runs `args` (args[0] a path) to its end; its exit status, output in `out`.
int RunCommand(const std::vector<std::string>& args, std::string* out = nullptr);
// The path of the ip command.
std::string IpCommand();
