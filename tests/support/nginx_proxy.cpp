/*
 * Runs an nginx process for a test, around the http configuration the caller supplies. The
 * constructor writes the full configuration into a temporary directory, starts the child and
 * returns once the port accepts connections; the destructor stops and reaps it.
 */
#include "tests/support/nginx_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string NginxBinary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing from is not expanded
  // again. from must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

NginxProxy::NginxProxy(int port, const std::string& http) : port_(port) {
  const std::string binary = NginxBinary();
  if (binary.empty()) throw std::runtime_error("nginx is not installed (scripts/deps installs nginx-light)");
  const std::string d = Dir();
  const std::string inside = ReplaceAll(ReplaceAll(http, "@DIR@", d), "@PORT@", std::to_string(port_));
  // With daemon off nginx stays in the foreground, so pid_ remains the process to signal and reap.
  WriteFile(dir_ / "nginx.conf", "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                     "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
                                     "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                                     "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                                     "  scgi_temp_path " + d + "/scgi;\n" + inside + "}\n");
  int log = ::open((dir_ / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = SpawnChild({binary, "-p", d, "-c", dir_ / "nginx.conf", "-e", dir_ / "error.log"}, d, ChildEnv(), log, log);
  ::close(log);
  // Polls for up to 10 s, as a started process is not yet a listening one.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (TcpReachable("127.0.0.1", port_, 200)) return;
  }
  throw std::runtime_error("nginx did not listen: " + File("nginx.out") + File("error.log"));
}

NginxProxy::~NginxProxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  int status = 0;
  // SIGQUIT asks nginx to finish open requests first. After 5 s it is killed, and the blocking
  // waitpid leaves no zombie.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}
