#include "api/engine/request_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comm/output.h"
#include "comm/time.h"

namespace api::engine {
namespace {

// The local time stamp of the current second, formatted once a second per
// thread instead of once a line.
const char* SecondStamp() {
  thread_local int64_t second = comm::Time::kZeroUnixSeconds;
  thread_local char text[32];
  comm::Time now = comm::Time::Now();
  if (now.UnixSeconds() != second) {
    second = now.UnixSeconds();
    std::string stamp = now.Local().FormatDateTime();
    std::snprintf(text, sizeof text, "%s", stamp.c_str());
  }
  return text;
}

}  // namespace

void PrintLine(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf - 1) {
    buf[n] = '\n';
    comm::Print(std::string_view(buf, static_cast<size_t>(n) + 1));
    return;
  }
  va_start(args, format);
  std::string line = comm::Vsprintf(format, args);
  va_end(args);
  line += '\n';
  comm::Print(line);
}

HandlerFunc RequestLog() {
  return [](Context& c) {
    c.Next();
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c.Start()).count();
    char latency[32];
    if (us < 1000) {
      std::snprintf(latency, sizeof latency, "%.1fus", us);
    } else if (us < 1e6) {
      std::snprintf(latency, sizeof latency, "%.3fms", us / 1000);
    } else {
      std::snprintf(latency, sizeof latency, "%.3fs", us / 1e6);
    }
    std::string_view method = c.Method();
    PrintLine("%s | %3d | %12s | %15s | %-7.*s %s", SecondStamp(), c.StatusCode(), latency, c.ClientIP().c_str(),
              static_cast<int>(method.size()), method.data(), c.RawPath().c_str());
  };
}

}  // namespace api::engine
