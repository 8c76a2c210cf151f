/*
 * Starts child processes with a chosen environment, directory and output, so that they share no
 * other descriptors with the test and die with it.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The "=" is part of the match, so a variable such as NATS_URL is kept.
    if (v.starts_with("NATS=") || v.starts_with("MONGO=") || v.starts_with("REDIS=")) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t SpawnChild(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env,
                 int out_fd, int err_fd) {
  // Built before the fork: in a child forked from a threaded process, allocating memory could
  // deadlock. The pointers borrow from args and env.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no orphan when the test dies
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Failures past the fork show only as exit status 127, not in the returned pid. _exit leaves
    // the parent's buffered output unflushed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}
