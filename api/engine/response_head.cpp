/*
 * Turns response messages into the bytes sent ahead of a body. RenderHead does the basic
 * rendering; RenderHeadWithLength reworks its result, and BusyBytes runs a Refusal through it and
 * appends the body.
 */
#include "api/engine/response_head.h"

#include <charconv>
#include <string_view>

namespace api::engine {

void RenderHead(const Response& res, std::string& out) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  // Version 11 gives "1.1" and code 404 the digits 4, 0, 4; the code must have three digits. The
  // array has no terminating null, so its size is passed along.
  char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                   static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                   static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.assign(line, sizeof line);
  std::string_view reason = res.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : res) {
    std::string_view name = field.name_string();
    std::string_view value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
}

bool RenderHeadWithLength(const Response& res, std::string& out) {
  const unsigned code = res.result_int();
  if (code / 100 == 1 || code == 204 || code == 304 || res.count(http::field::content_length) > 0 ||
      res.count(http::field::transfer_encoding) > 0)
    return false;
  RenderHead(res, out);
  // Takes off the "\r\n" of the empty line that RenderHead wrote last, so that Content-Length can
  // follow the other fields; the final append puts the empty line back.
  out.resize(out.size() - 2);
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, res.body().size()).ptr;
  out += "Content-Length: ";
  out.append(digits, static_cast<size_t>(end - digits));
  out += "\r\n\r\n";
  return true;
}

std::shared_ptr<Response> Refusal(http::status status, unsigned version, bool retry_after) {
  auto msg = std::make_shared<Response>(status, version);
  msg->set(http::field::content_type, "text/plain; charset=utf-8");
  if (retry_after) msg->set(http::field::retry_after, "1");
  msg->body() = std::to_string(msg->result_int()) + " " + std::string(msg->reason());
  msg->keep_alive(false);
  // Must come after the body is set, since it derives Content-Length from the body's size.
  msg->prepare_payload();
  return msg;
}

const std::string& BusyBytes() {
  // Built once, on the first call; later calls return the same string.
  static const std::string bytes = [] {
    auto msg = Refusal(http::status::service_unavailable, 11);
    std::string out;
    RenderHead(*msg, out);
    return out + msg->body();
  }();
  return bytes;
}

}  // namespace api::engine
