#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/engine/request_context.h"
#include "api/handler.h"
#include "comm/any_value.h"
#include "comm/error.h"
#include "comm/json.h"

namespace api {

// The reply envelope: HTTP status 200, the outcome in ErrorNo. As an error
// it carries ErrorDesc and no code.
struct HTTPResult {
  int32_t ErrorNo = 0;
  comm::AnyValue Result;
  std::string ErrorDesc;

  static constexpr std::string_view kTypeName = "api.HTTPResult";
  static constexpr auto Fields() {
    return std::tuple{comm::F("ErrorNo", &HTTPResult::ErrorNo, "errorNo"),
                      comm::F("Result", &HTTPResult::Result, "result"),
                      comm::F("ErrorDesc", &HTTPResult::ErrorDesc, "errorDesc")};
  }

  const std::string& Error() const { return ErrorDesc; }
  operator comm::Error() const { return comm::Error(ErrorDesc); }
};

// An error that chooses its own envelope number. As a comm::Error it is the
// message with Code as the error's code, which the wrappers put in ErrorNo
// whatever it is (0 included); a plain error gives 500.
struct HTTPError {
  int32_t Code = 0;
  std::string Message;

  static constexpr std::string_view kTypeName = "api.HTTPError";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Code", &HTTPError::Code, "code"), comm::F("Message", &HTTPError::Message, "message")};
  }

  const std::string& Error() const { return Message; }
  operator comm::Error() const { return comm::Error(Message, Code); }
};

HTTPResult NewOkResult(comm::AnyValue obj);
HTTPResult NewFailResult(std::string desc);
HTTPResult NewFailResultWithData(std::string desc, comm::AnyValue data);
HTTPResult NewFailResultWithCode(std::string desc, int32_t code);

// Writes the envelope as the response: status 200, compact JSON, no
// trailing newline. A value that cannot be encoded raises comm::Exception.
void WriteResult(engine::RequestContext& c, const HTTPResult& result);
void ResultSuc(engine::RequestContext& c, comm::AnyValue data);
void ResultFail401(engine::RequestContext& c, std::string msg, comm::AnyValue data);

// The last handler of a route: builds the ApiSession, calls the handler and
// writes its outcome in the envelope; a failure escaping it is answered
// {500, the failure's text, "系统异常"} after the diagnostic lines.
//   ResultWrapper: no user; writes nothing when there is neither result nor error.
//   ResultJWTWrapper: the user from the token's claims (none without "id").
//   ResultJWTTestWrapper: the configured debug user; {200, null, ""} when
//   there is neither result nor error; "error" instead of "系统异常".
engine::HandlerFunc ResultWrapper(Handler handle, const Service& svc);
engine::HandlerFunc ResultJWTWrapper(JWTHander handle, const Service& svc);
engine::HandlerFunc ResultJWTTestWrapper(JWTHander handle, const Service& svc);

// The calling thread's stack and a line for every other thread of the
// process, cut at limit bytes.
std::string ThreadsDump(size_t limit);

}  // namespace api
