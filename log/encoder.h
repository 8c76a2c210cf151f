#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/time.h"

namespace logging {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2 };

// A source position: `Caller{__builtin_FILE(), __builtin_LINE()}`.
struct Caller {
  const char* file = "";
  int line = 0;
};

// Keys and value forms of a log line; an empty key leaves its member out.
struct EncoderConfig {
  std::string MessageKey;
  std::string LevelKey;
  std::string TimeKey;
  std::string NameKey;
  std::string CallerKey;
  std::string FunctionKey;
  std::string StacktraceKey;
  std::string LineEnding;
  std::function<std::string(Level)> EncodeLevel;
  std::function<std::string(const comm::Time&)> EncodeTime;
  std::function<std::string(comm::Duration)> EncodeDuration;
  std::function<std::string(const Caller&)> EncodeCaller;
};

// The settings shared by the service's loggers.
EncoderConfig encoderConfig();

struct Entry {
  Level level = Level::Info;
  comm::Time time;
  std::string message;
  const Caller* caller = nullptr;  // null: not written
  std::string stack;                             // empty: not written
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One compact JSON object followed by the line ending: level, time, caller,
// message, the constant fields, stack.
std::string EncodeEntry(const EncoderConfig& config, const Entry& entry, const Fields& fields);

}  // namespace logging
