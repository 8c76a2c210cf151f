#pragma once

#include <string>
#include <string_view>

namespace logging {

// The calling thread's stack as multi-line text, one "function\n\tlocation"
// pair per frame, leaving out the innermost `skip` frames besides this one
// and then the innermost frames whose function name starts with `inner_prefix`.
std::string Stack(int skip = 0, std::string_view inner_prefix = {});

}  // namespace logging
