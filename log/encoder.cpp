/*
 * Turns one log entry into one line of JSON. encoderConfig supplies the key names and the
 * functions that put level, time, duration and caller into text; EncodeEntry takes such a config
 * and writes the members in a fixed order. Neither keeps state between calls.
 */
#include "log/encoder.h"

#include "comm/json.h"
#include "comm/output.h"

namespace logging {

EncoderConfig encoderConfig() {
  EncoderConfig c;
  c.MessageKey = "message";
  c.LevelKey = "level";
  c.TimeKey = "timestamp";
  c.NameKey = "logger";
  c.CallerKey = "caller";
  c.StacktraceKey = "stacktrace";
  c.LineEnding = "\n";
  c.EncodeLevel = [](Level level) -> std::string {
    switch (level) {
      case Level::Debug: return "debug";
      case Level::Info: return "info";
      case Level::Warn: return "warn";
      case Level::Error: return "error";
    }
    // Reached only by a value that has no enumerator: 5 becomes "Level(5)".
    return comm::Sprintf("Level(%d)", static_cast<int>(level));
  };
  c.EncodeTime = [](const comm::Time& t) { return t.Local().FormatDateTime(); };
  c.EncodeDuration = [](comm::Duration d) {
    std::string out;
    // The unit is seconds, so 1500 ms is written from the value 1.5.
    comm::JsonWriter(out).Float(std::chrono::duration<double>(d).count());
    return out;
  };
  c.EncodeCaller = [](const Caller& where) {
    return std::string(where.file) + ":" + std::to_string(where.line);
  };
  return c;
}

std::string EncodeEntry(const EncoderConfig& config, const Entry& entry, const Fields& fields) {
  std::string out;
  comm::JsonWriter w(out, /*html_escape=*/false);
  auto member = [&](const std::string& key, const std::string& value) {
    if (key.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  // Calling an empty std::function throws, so an encoder that is not set drops its member instead.
  if (config.EncodeLevel) member(config.LevelKey, config.EncodeLevel(entry.level));
  if (config.EncodeTime) member(config.TimeKey, config.EncodeTime(entry.time));
  if (entry.caller && config.EncodeCaller) member(config.CallerKey, config.EncodeCaller(*entry.caller));
  member(config.MessageKey, entry.message);
  // Fields are not compared with the keys above: one named "level" would give the object a second
  // member of that name.
  for (const auto& [key, value] : fields) member(key, value);
  if (!entry.stack.empty()) member(config.StacktraceKey, entry.stack);
  w.EndObject();
  out += config.LineEnding;
  return out;
}

}  // namespace logging
