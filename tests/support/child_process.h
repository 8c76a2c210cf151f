// Starting the built binaries as child processes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

// This process's environment less NATS, MONGO and REDIS (the service's
// overrides), plus `extra` ("NAME=value").
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra = {});

// fork/exec of args (args[0] a path) in `cwd` with `env`: standard input
// from /dev/null, output and error on out_fd/err_fd, no other descriptor,
// killed when the test process dies. The pid, or -1 when fork fails.
pid_t SpawnChild(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env,
                 int out_fd, int err_fd);

// A child killed and reaped when the object goes.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};
