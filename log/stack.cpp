/*
 * Describes the calling thread's stack as text. Stack collects up to 128 frames, skips the
 * innermost ones it is told to, and uses FunctionName to pick a readable name out of each symbol
 * line.
 */
#include "log/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace logging {
namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0x55d0]"; the name is shown
// demangled where there is one.
std::string FunctionName(std::string_view symbol) {
  size_t open = symbol.find('(');
  size_t plus = symbol.find('+', open);
  // A symbol such as "app(+0x1f) [0x55d0]" holds no name between the bracket and the plus sign.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return "?";
  std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  // A C name such as "main" does not demangle and is returned as it stands.
  return status == 0 && name ? std::string(name.get()) : mangled;
}

}  // namespace

std::string Stack(int skip, std::string_view inner_prefix) {
  void* frames[128];
  int n = backtrace(frames, 128);
  // The array and its strings are one malloc block, so a single free releases them. The result can
  // be null, and each frame then shows as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  bool inner = !inner_prefix.empty();
  // Frame 0 is Stack itself, so a skip of 1 also leaves out its caller.
  for (int i = 1 + skip; i < n; ++i) {
    std::string_view symbol = symbols ? symbols.get()[i] : "?";
    std::string name = FunctionName(symbol);
    if (inner && name.starts_with(inner_prefix)) continue;
    // Only the leading run of frames is dropped; a later one with the same prefix is kept.
    inner = false;
    if (!out.empty()) out += '\n';
    out += name;
    out += "\n\t";
    out += symbol;
  }
  return out;
}

}  // namespace logging
