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
// An error's message quoted, or "%!q(<nil>)" when there is none.
std::string Quote(const Error& err);

// Writes text to standard output as one whole write.
void Print(std::string_view text);

// Ends the process with `status` once no Print is under way, so that no line
// is cut; a Print that stays blocked (standard output not read) is given up
// after `wait`.
[[noreturn]] void ExitWhenOutputIdle(int status, std::chrono::milliseconds wait);

// Operands joined by one space, then a newline, on standard output.
template <class... Args>
void Println(const Args&... args) {
  std::string line = Sprint(args...);
  line += '\n';
  Print(line);
}

// Tests observe printed output through listeners (called after each write).
using OutputListener = std::function<void(std::string_view)>;
int AddOutputListener(OutputListener listener);
void RemoveOutputListener(int id);

}  // namespace comm
