/*
 * Turns whatever the rest of a handler chain throws into a record on standard error and a 500
 * answer, so that the failure goes no further up.
 */
#include "api/engine/recovery.h"

#include <cstdio>

#include "comm/error.h"
#include "comm/mask.h"
#include "comm/time.h"
#include "log/stack.h"

namespace api::engine {

std::string FailureText(std::exception_ptr failure) {
  try {
    // Rethrowing is how the type behind the pointer is reached; the pointer must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const comm::Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown failure";
  }
}

HandlerFunc Recovery() {
  return [](RequestContext& c) {
    try {
      c.Next();
    } catch (...) {
      std::string text =
          comm::TimeStamp() + " request failure: " + comm::MaskUrl(FailureText(std::current_exception())) + "\n";
      text += std::string(c.Method()) + " " + comm::MaskUrl(c.RawPath()) + "\n";
      for (const auto& field : c.Req()) {
        auto name = field.name();
        bool secret = name == http::field::authorization || name == http::field::proxy_authorization ||
                      name == http::field::cookie;
        text += std::string(field.name_string()) + ": " + (secret ? std::string("*") : comm::MaskUrl(field.value())) + "\n";
      }
      text += logging::Stack() + "\n";
      // The record is built first and written in one call, which keeps the lines of requests
      // failing together apart.
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      // Has to come before the abort: it clears the written mark that AbortWithStatus sets again.
      c.ResetBody();
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace api::engine
