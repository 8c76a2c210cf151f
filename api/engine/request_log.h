#pragma once

#include "api/engine/context.h"

namespace api::engine {

// After the rest of the chain, one line on standard output: time, status,
// latency, client address, method and path (the query is left out, since
// it may carry a token).
HandlerFunc RequestLog();

}  // namespace api::engine
