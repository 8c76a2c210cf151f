#include "comm/nats_config.h"

#include "comm/nats.h"

namespace comm {

Result<std::string> NatsBus::requestConfig(const char* subject, const std::string& key, Duration timeout) {
  std::string value;
  if (Error err = RequestApi(subject, ReqConfiger{key}, timeout, &value)) return {{}, err};
  return {std::move(value), {}};
}

}  // namespace comm
