// Debian's nginx as a child process, in the foreground with one worker, in
// a directory of its own.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.h"

class NginxProxy {
 public:
  // `http` is the inside of the http block (upstreams, log formats,
  // servers), in which "@DIR@" stands for the proxy's directory and
  // "@PORT@" for `port`, where it must listen on 127.0.0.1. Throws when
  // nginx is not installed or does not listen within 10 s.
  NginxProxy(int port, const std::string& http);
  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  int Port() const { return port_; }
  std::string Dir() const { return dir_.Path().string(); }
  std::string File(const std::string& name) const { return ReadFile(dir_ / name); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};
