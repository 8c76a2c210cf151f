#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/engine/request_context.h"

namespace api::engine {

// What a connection buffers of a request beyond the parsed headers and the
// body: a chunk-size line, chunk extensions and trailers are bounded like
// header lines, and room is left to read the header limit itself.
constexpr size_t BufferLimit(size_t header_limit) { return header_limit + 16 * 1024; }

// The message framing a request may not have: a transfer coding whose last
// coding is not chunked (or chunked twice) leaves the body's end unknown;
// HTTP/1.1 needs exactly one Host, and no request may have two.
bool BadFraming(const Request& req);

// The header fields of a parsed request.
size_t FieldCount(const Request& req);

// The lines of a request header as its bytes come, so that one with too
// many fields is refused before it is held (and parsed) whole.
class HeaderLines {
 public:
  // Looks at what has come of the header so far (its start as before, more
  // bytes maybe at the end); the header's lines seen, its start line
  // included, up to its empty line.
  size_t Scan(std::string_view data);
  void Reset() { *this = HeaderLines(); }

 private:
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  size_t lines_ = 0;
  bool ended_ = false;
};

// The memory a parsed header holds (its text and a node per field), counted
// against the byte budgets while its request lasts.
uint64_t HeaderCost(const Request& req);

// The refusal a parsed header gets before its body is read: 400 for bad
// framing, 431 past max_fields; nothing when it may go on.
std::optional<http::status> HeaderRefusal(const Request& req, size_t max_fields);

// The answer to a failed read of a request: 503 when its body passed a
// budget, 431 past a header or buffer limit, 413 past the body limit, 400
// for what is not HTTP; nothing (the connection just closes) when the
// client went or the read was cut off.
std::optional<http::status> ReadRefusal(boost::system::error_code ec, bool over_budget);

}  // namespace api::engine
