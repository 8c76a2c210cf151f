#include "api/engine/request_log.h"

#include "comm/output.h"
#include "comm/time.h"

namespace api::engine {

HandlerFunc RequestLog() {
  return [](Context& c) {
    c.Next();
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c.Start()).count();
    std::string latency = us < 1000 ? comm::Sprintf("%.1fus", us)
                          : us < 1e6 ? comm::Sprintf("%.3fms", us / 1000)
                                     : comm::Sprintf("%.3fs", us / 1e6);
    std::string method(c.Method());
    comm::Println(comm::Sprintf("%s | %3d | %12s | %15s | %-7s %s", comm::TimeStamp().c_str(), c.StatusCode(),
                                latency.c_str(), c.ClientIP().c_str(), method.c_str(), c.RawPath().c_str()));
  };
}

}  // namespace api::engine
