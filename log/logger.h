#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "comm/error.h"
#include "log/encoder.h"
#include "log/writer.h"

namespace logging {

// Standard output through comm::Print, so log lines and printed lines keep
// their order and reach the output listeners.
class StdoutWriter : public Writer {
 public:
  comm::Error Write(std::string_view data) override;
};

class StderrWriter : public Writer {
 public:
  comm::Error Write(std::string_view data) override;
};

struct LoggerOptions {
  EncoderConfig encoder = encoderConfig();
  std::vector<std::shared_ptr<Writer>> outputs;  // each entry goes to all, in order
  std::shared_ptr<Writer> error_output;          // told about failed writes
  Level min_level = Level::Debug;
  bool add_caller = false;
  bool add_stacktrace = false;  // for entries at stacktrace_level and above
  Level stacktrace_level = Level::Error;
  Fields fields;  // constant members of every line
};

class Logger {
 public:
  explicit Logger(LoggerOptions options) : options_(std::move(options)) {}

  void Log(Level level, std::string_view message, const Caller& caller);

 private:
  LoggerOptions options_;
  std::mutex mu_;
};

// The default logger: JSON on standard output, with caller, stack for errors
// and "service":"vorl".
std::shared_ptr<Logger> NewDefaultLogger();

// The package logger; the default logger until NewFileLogger replaces it.
std::shared_ptr<Logger> Current();
void ReplaceCurrent(std::shared_ptr<Logger> logger);

// Makes the file logger (the rotating log file, plus standard output when the
// low 8 bits of level are all ones) the package logger. Never fails: a bad
// path shows at the first write.
comm::Error NewFileLogger(const std::string& serviceName, const std::string& logFile, int32_t level);

// printf-style formatting; text and error operands are passed as their text.
std::string FormatMessage(const char* format, ...);

inline const char* FormatArg(const std::string& s) { return s.c_str(); }
inline const char* FormatArg(const comm::Error& e) { return e ? e.Message().c_str() : "<nil>"; }
template <class T>
  requires(std::is_arithmetic_v<T> || std::is_pointer_v<T>)
T FormatArg(T v) {
  return v;
}

// Logs the formatted message at error level through the package logger,
// reporting the caller of Errorf: `logging::Errorf("can not open file:%s", path);`
// No operand converts to OperandsEnd, so a text operand is never taken for
// the caller's file name.
struct OperandsEnd {};
template <class... Args>
struct Errorf {
  explicit Errorf(const char* format, const Args&... args, OperandsEnd = {}, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    Current()->Log(Level::Error, FormatMessage(format, FormatArg(args)...), Caller{file, line});
  }
};
template <class... Args>
Errorf(const char*, const Args&...) -> Errorf<Args...>;

}  // namespace logging
