#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "comm/error.h"

namespace comm {

// The usual text form of a printed operand.
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const char* s) { return s ? s : ""; }
inline std::string Text(const Error& e) { return e ? e.Message() : "<nil>"; }
inline std::string Text(bool b) { return b ? "true" : "false"; }
// The shortest digits that read back as v, with an exponent when it is
// below -4 or at least 6 (1e+06, 123456, 1.5e-05); NaN, +Inf, -Inf.
std::string FormatFloat(double v);
std::string FormatFloat(float v);
template <class T>
  requires std::is_arithmetic_v<T>
std::string Text(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return FormatFloat(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(static_cast<double>(v));
  } else {
    return std::to_string(v);
  }
}

// Operands joined by one space.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += Text(args), first = false), ...);
  return out;
}

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Double-quoted with backslash escapes for quotes, backslashes and
// non-printable characters.
std::string QuoteString(std::string_view s);
// Text from outside (a server's message, a remote error) made safe to print
// on one line: control characters (also newlines, tabs and the C1 range)
// written as backslash escapes, bytes that are not UTF-8 as \xNN; the rest,
// backslashes included, unchanged.
std::string EscapeControls(std::string_view s);
// An error's message quoted, or "%!q(<nil>)" when there is none.
std::string Quote(const Error& err);

// Queues text for standard output and returns; a writer thread of its own
// writes each text whole and in order (comm/output_queue.h), so a slow reader
// holds up no caller until the queue's bound (1 MiB) waits; then a caller
// waits for room as long as its thread may (SetThreadOutputWait), and past
// that the text is dropped: counted (OutputLinesDropped), and "N lines
// dropped" goes to standard error once writing goes on.
void Print(std::string_view text);

inline constexpr size_t kDefaultMaxQueuedOutput = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kDefaultOutputWait{1000};

// The longest a Print on the calling thread waits for room (default
// kDefaultOutputWait). A network thread sets 0: it never waits for output.
void SetThreadOutputWait(std::chrono::milliseconds wait);
// The bytes that may wait for standard output.
void SetOutputQueueBound(size_t bytes);
// Lines dropped so far because standard output took nothing.
uint64_t OutputLinesDropped();

// While one lives on a thread, what the thread prints is gathered and
// queued as one text when the outermost one ends (or once 64 KiB gather),
// in order: one turn of the queue's lock for a burst of short lines, such as
// those of one request. Only for code that does not wait on anything while
// it lives, so that its lines are not held back.
class PrintBatch {
 public:
  PrintBatch();
  ~PrintBatch();
  PrintBatch(const PrintBatch&) = delete;
  PrintBatch& operator=(const PrintBatch&) = delete;
};

// The waits below give up after `wait` in which standard output takes no
// byte (nobody reads it), or after this many times `wait` in all.
inline constexpr int kOutputWaitsInAll = 8;

// Waits until every text printed so far is written; true when it is. An
// ordinary exit (return from main, std::exit) does this with 250 ms.
bool FlushOutput(std::chrono::milliseconds wait);

// Ends the process with `status` once every text printed so far is written,
// so that no line is lost or cut; no Print starts after the call.
[[noreturn]] void ExitWhenOutputIdle(int status, std::chrono::milliseconds wait);

// Operands joined by one space, then a newline, on standard output.
template <class... Args>
void Println(const Args&... args) {
  std::string line = Sprint(args...);
  line += '\n';
  Print(line);
}

// Tests observe printed output through listeners, called with each Print's
// text (or a batch's texts together) in order as it is queued.
using OutputListener = std::function<void(std::string_view)>;
int AddOutputListener(OutputListener listener);
void RemoveOutputListener(int id);

}  // namespace comm
