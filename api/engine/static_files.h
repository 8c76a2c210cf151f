#pragma once

#include <string>

#include "api/engine/request_context.h"

namespace api::engine {

// Answers GET and HEAD with the file named by the route's "filepath"
// parameter under the directory root (relative to the working directory).
// Nothing outside root is ever read: ".." segments, NUL bytes and links that
// lead out answer 404, as do missing files and directories without index.html.
HandlerFunc ServeFiles(std::string root);

}  // namespace api::engine
