#pragma once

#include <boost/beast/http/status.hpp>
#include <memory>
#include <string>

#include "api/engine/request_context.h"

namespace api::engine {

// The status line, fields and empty line of res, byte for byte as Beast's
// serializer writes them, into out.
void RenderHead(const Response& res, std::string& out);

// The head that res.prepare_payload() and then RenderHead give for a string
// body, without adding the Content-Length field to res (no allocation).
// False, with nothing written, where prepare_payload would do more than add
// Content-Length last: a status without a body, or a Content-Length or
// Transfer-Encoding field set already.
bool RenderHeadWithLength(const Response& res, std::string& out);

// A refusal that closes its connection: the status and its reason as a
// plain-text body; Retry-After when trying again soon may succeed.
std::shared_ptr<Response> Refusal(http::status status, unsigned version, bool retry_after = false);

// The whole HTTP/1.1 503 refusal as bytes, for writing without a message.
const std::string& BusyBytes();

}  // namespace api::engine
