#pragma once

#include <cstdint>

namespace api::engine {

// Where a route's whole chain runs: on the handler pool (the default, for
// anything that may wait on a database or a peer) or straight on the network
// thread that read the request, for chains that never block.
enum class Runs : uint8_t { kOnPool, kInline };

}  // namespace api::engine
