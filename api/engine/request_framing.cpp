/*
 * Screens a request at three points: while its header bytes arrive, once the header is parsed, and
 * after a read has failed. Only HeaderLines carries state from call to call; the other functions
 * judge just what they are handed.
 */
#include "api/engine/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <iterator>
#include <string>

namespace api::engine {

namespace {

// What one parsed header field costs besides its text (the field's node in
// the parsed header, as measured).
constexpr uint64_t kFieldCost = 80;

}  // namespace

bool BadFraming(const Request& req) {
  size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return true;
  auto range = req.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return false;
  // Several Transfer-Encoding fields count as one list, so "gzip" in one and "chunked" in the next
  // are checked as "gzip,chunked" and pass.
  std::string codings;
  for (auto it = range.first; it != range.second; ++it) {
    if (!codings.empty()) codings += ',';
    codings.append(it->value().data(), it->value().size());
  }
  bool chunked_last = false;
  for (auto coding : http::token_list(codings)) {
    if (chunked_last) return true;  // chunked followed by another coding
    chunked_last = boost::beast::iequals(coding, "chunked");
  }
  // A list that yields no coding at all also ends up here and is bad framing.
  return !chunked_last;
}

size_t HeaderLines::Scan(std::string_view data) {
  while (!ended_ && scanned_ < data.size()) {
    const size_t nl = data.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      // Marks these bytes as searched, so the next call looks only at new ones; line_start_ stays,
      // as the unfinished line still begins there.
      scanned_ = data.size();
      break;
    }
    const size_t length = nl - line_start_;
    // An empty line ends the header only after a first line; one before that is counted as a line.
    // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives 2.
    if (lines_ > 0 && (length == 0 || (length == 1 && data[line_start_] == '\r'))) {
      ended_ = true;
    } else {
      ++lines_;
    }
    line_start_ = scanned_ = nl + 1;
  }
  return lines_;
}

size_t FieldCount(const Request& req) { return static_cast<size_t>(std::distance(req.begin(), req.end())); }

uint64_t HeaderCost(const Request& req) {
  uint64_t bytes = req.target().size() + req.method_string().size();
  uint64_t fields = 0;
  for (const auto& field : req) {
    bytes += field.name_string().size() + field.value().size();
    ++fields;
  }
  return bytes + fields * kFieldCost;
}

std::optional<http::status> HeaderRefusal(const Request& req, size_t max_fields) {
  if (BadFraming(req)) return http::status::bad_request;
  if (FieldCount(req) > max_fields) return http::status::request_header_fields_too_large;
  return std::nullopt;
}

std::optional<http::status> ReadRefusal(boost::system::error_code ec, bool over_budget) {
  if (over_budget) return http::status::service_unavailable;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  // Only errors of Beast's HTTP category can mean malformed input; a socket error such as a reset
  // has another category and gets no answer.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return http::status::bad_request;
  return std::nullopt;
}

}  // namespace api::engine
