#pragma once

#include <string>
#include <string_view>

#include "api/engine/request_context.h"

namespace api::engine {

// The status logged for a request whose client went before its answer.
inline constexpr int kClientGone = 499;

// After the rest of the chain, one line on standard output: time, status,
// latency, client address, method and path (the query is left out, since
// it may carry a token).
HandlerFunc RequestLog();
// The line RequestLog prints, for a request answered with c's status now.
void PrintRequestLine(const RequestContext& c);

// One printed line, built piece by piece in a buffer of the thread and
// printed (with its newline) as one write.
class LogLine {
 public:
  LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  LogLine& Text(std::string_view s);
  // s padded with spaces on the left (Right) or right (Left) to width.
  LogLine& Right(std::string_view s, size_t width);
  LogLine& Left(std::string_view s, size_t width);
  void Print();

 private:
  std::string& line_;
};

}  // namespace api::engine
