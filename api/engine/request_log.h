#pragma once

#include "api/engine/context.h"

namespace api::engine {

// After the rest of the chain, one line on standard output: time, status,
// latency, client address, method and path (the query is left out, since
// it may carry a token).
HandlerFunc RequestLog();

// Formats one line (the newline added here) and prints it as one write;
// short lines never touch the heap.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace api::engine
