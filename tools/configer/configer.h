#pragma once

// The configuration responder: answers "request.configer" and
// "request.configer.dev" with the value stored under the requested key.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/error.h"
#include "comm/nats.h"

namespace configer {

using Values = std::map<std::string, std::string>;

// Reads a YAML mapping of key to scalar value.
comm::Result<Values> LoadValues(const std::string& path);

// The replyers of both subjects, answering from `values`.
std::vector<std::shared_ptr<comm::NatsMsgReplyer>> MakeReplyers(std::shared_ptr<const Values> values);

}  // namespace configer
