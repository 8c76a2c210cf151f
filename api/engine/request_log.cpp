#include "api/engine/request_log.h"

#include <algorithm>
#include <charconv>

#include "comm/output.h"
#include "comm/time.h"

namespace api::engine {
namespace {

// The local time stamp of the current second, formatted once a second per
// thread instead of once a line.
const std::string& SecondStamp() {
  thread_local int64_t second = comm::Time::kZeroUnixSeconds;
  thread_local std::string text;
  comm::Time now = comm::Time::Now();
  if (now.UnixSeconds() != second) {
    second = now.UnixSeconds();
    text = now.Local().FormatDateTime();
  }
  return text;
}

std::string& ThreadLine() {
  thread_local std::string line;
  return line;
}

}  // namespace

// Lines on one thread share the buffer, so one must be printed before the next is begun.
LogLine::LogLine() : line_(ThreadLine()) { line_.clear(); }

LogLine& LogLine::Text(std::string_view s) {
  line_.append(s);
  return *this;
}

// Text longer than width is written whole and shifts the columns after it.
LogLine& LogLine::Right(std::string_view s, size_t width) {
  if (s.size() < width) line_.append(width - s.size(), ' ');
  line_.append(s);
  return *this;
}

LogLine& LogLine::Left(std::string_view s, size_t width) {
  line_.append(s);
  if (s.size() < width) line_.append(width - s.size(), ' ');
  return *this;
}

void LogLine::Print() {
  line_ += '\n';
  comm::Print(line_);
}

HandlerFunc RequestLog() {
  return [](RequestContext& c) {
    c.Next();
    // The client closed its connection before the answer: logged apart, as
    // no answer goes out. Answered by the server in the chain's place: with
    // the status it gave.
    if (c.TakeAnswer() && c.ClientGone()) c.Status(kClientGone);
    PrintRequestLine(c);
  };
}

void PrintRequestLine(const RequestContext& c) {
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c.Start()).count();
  // As "%.1fus", "%.3fms" or "%.3fs".
  char latency[48];
  auto fixed = [&latency](double v, int precision, std::string_view unit) {
    char* end = std::to_chars(latency, latency + 32, v, std::chars_format::fixed, precision).ptr;
    end = std::copy(unit.begin(), unit.end(), end);
    return std::string_view(latency, static_cast<size_t>(end - latency));
  };
  std::string_view took = us < 1000  ? fixed(us, 1, "us")
                          : us < 1e6 ? fixed(us / 1000, 3, "ms")
                                     : fixed(us / 1e6, 3, "s");
  char status[16];
  char* status_end = std::to_chars(status, status + sizeof status, c.StatusCode()).ptr;
  std::string_view code(status, static_cast<size_t>(status_end - status));
  LogLine()
      .Text(SecondStamp())
      .Text(" | ")
      .Right(code, 3)
      .Text(" | ")
      .Right(took, 12)
      .Text(" | ")
      .Right(c.ClientIP(), 15)
      .Text(" | ")
      .Left(c.Method(), 7)
      .Text(" ")
      .Text(c.RawPath())
      .Print();
}

}  // namespace api::engine
