#include "comm/nats_config.h"

#include "comm/nats.h"
#include "comm/output.h"

namespace comm {

Result<std::string> NatsBus::requestConfig(const char* subject, const std::string& key, Duration timeout) {
  std::string value;
  // The responder's text ends up on standard error: one line, no control codes.
  if (Error err = RequestApi(subject, ReqConfiger{key}, timeout, &value)) {
    return {{}, err.HasCode() ? Error(EscapeControls(err.Message()), err.Code()) : Error(EscapeControls(err.Message()))};
  }
  return {std::move(value), {}};
}

}  // namespace comm
