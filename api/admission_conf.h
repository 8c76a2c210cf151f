#pragma once

#include "api/engine/engine.h"
#include "conf/app_conf.h"

namespace api {

// The header field bound, the clients' shares of the handler queue and
// threads, the trusted proxies' connection bound and the operator addresses
// of the Http section; an operator entry that is neither an address nor a
// range raises comm::Exception.
void SetAdmissionLimits(const conf::HttpConf& http, engine::ServerOptions& options);

}  // namespace api
