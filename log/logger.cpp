/*
 * Sends log entries to a list of writers and holds the logger shared by the whole process. Log
 * builds an entry, has EncodeEntry turn it into a line and hands that line to each output in turn.
 * NewFileLogger puts its logger into the shared slot through ReplaceCurrent, and Current reads the
 * slot.
 */
#include "log/logger.h"

#include <cstdarg>
#include <cstdio>

#include "comm/context.h"
#include "comm/output.h"
#include "log/rotating_file.h"
#include "log/stack.h"

namespace logging {
namespace {

// Never destroyed, so that threads still logging while the process exits
// find a logger.
comm::SharedCell<Logger>& Slot() {
  static auto* slot = new comm::SharedCell<Logger>(NewDefaultLogger());
  return *slot;
}

}  // namespace

comm::Error StdoutWriter::Write(std::string_view data) {
  comm::Print(data);
  return {};
}

comm::Error StderrWriter::Write(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stderr) != data.size() || std::fflush(stderr) != 0) {
    return comm::Error("write /dev/stderr failed");
  }
  return {};
}

void Logger::Log(Level level, std::string_view message, const Caller& caller) {
  if (level < options_.min_level) return;
  Entry entry;
  entry.level = level;
  entry.time = comm::Time::Now();
  entry.message = message;
  if (options_.add_caller) entry.caller = &caller;
  // The prefix drops the logger's own innermost frames, so the trace starts at the code that
  // logged.
  if (options_.add_stacktrace && level >= options_.stacktrace_level) entry.stack = Stack(0, "logging::");
  std::string line = EncodeEntry(options_.encoder, entry, options_.fields);

  // The line is encoded before the lock is taken, so threads wait only for the writes. Holding the
  // lock across all outputs gives each of them the lines in the same order.
  std::lock_guard lock(mu_);
  for (const auto& out : options_.outputs) {
    comm::Error err = out->Write(line);
    if (err && options_.error_output) {
      // A failed output does not keep the line from the next one. The result of this write is
      // dropped, so a failing error output sets off no further reports.
      options_.error_output->Write(entry.time.UTC().FormatRFC3339Nano() + " write error: " + err.Message() + "\n");
    }
  }
}

std::shared_ptr<Logger> NewDefaultLogger() {
  auto out = std::make_shared<StdoutWriter>();
  LoggerOptions o;
  o.outputs = {out};
  o.error_output = out;
  o.add_caller = true;
  o.add_stacktrace = true;
  o.fields = {{"service", "vorl"}};
  return std::make_shared<Logger>(std::move(o));
}

std::shared_ptr<Logger> Current() { return Slot().Load(); }

void ReplaceCurrent(std::shared_ptr<Logger> logger) { Slot().Store(std::move(logger)); }

comm::Error NewFileLogger(const std::string& serviceName, const std::string& logFile, int32_t level) {
  LoggerOptions o;
  o.outputs = {std::make_shared<RotatingFile>(logFile, kLogFileMaxSize)};
  // The cast keeps the low 8 bits: 255 becomes -1, which is Debug, while 256 becomes 0 and adds no
  // output. The level has no other effect here, as min_level keeps its default.
  if (static_cast<int8_t>(level) == static_cast<int8_t>(Level::Debug)) o.outputs.push_back(std::make_shared<StdoutWriter>());
  o.error_output = std::make_shared<StderrWriter>();
  o.fields = {{"service_name", serviceName}};
  ReplaceCurrent(std::make_shared<Logger>(std::move(o)));
  return {};
}

std::string FormatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = comm::Vsprintf(format, args);
  va_end(args);
  return out;
}

}  // namespace logging
