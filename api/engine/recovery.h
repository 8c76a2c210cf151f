#pragma once

#include <exception>
#include <string>

#include "api/engine/request_context.h"

namespace api::engine {

// The text of a caught failure: what() of an exception, a thrown text or
// comm::Error as it is.
std::string FailureText(std::exception_ptr failure);

// A failure escaping the rest of the chain is written on standard error
// with the request's headers (credentials masked) and the stack, and is
// answered 500 with an empty body.
HandlerFunc Recovery();

}  // namespace api::engine
