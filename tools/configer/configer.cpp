/*
 * Loads a YAML file into a flat map of strings and builds the message handlers that look keys up
 * in it. Loading reports bad files as an error result, and the finished map is then shared
 * read-only by both handlers, so lookups need no lock.
 */
#include "tools/configer/configer.h"

#include <yaml-cpp/yaml.h>

#include "comm/nats_config.h"
#include "comm/output.h"

namespace configer {

comm::Result<Values> LoadValues(const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    return {{}, comm::Error("read " + path + ": " + e.what())};
  }
  Values values;
  // An empty file parses as a null node and gives an empty map, not an error.
  if (root.IsNull()) return {values, {}};
  if (!root.IsMap()) return {{}, comm::Error(path + ": expected a mapping of key to value")};
  for (const auto& entry : root) {
    auto key = entry.first.as<std::string>();
    const YAML::Node& value = entry.second;
    if (value.IsNull()) {
      // A key with no value is kept as an empty string, so a request for it succeeds instead of
      // being reported as unknown.
      values[key] = "";
    } else if (value.IsScalar()) {
      values[key] = value.as<std::string>();
    } else {
      return {{}, comm::Error(path + ": the value of " + comm::QuoteString(key) + " is not a scalar")};
    }
  }
  return {values, {}};
}

std::vector<std::shared_ptr<comm::NatsMsgReplyer>> MakeReplyers(std::shared_ptr<const Values> values) {
  // The lambda holds its own shared_ptr, which keeps the map alive for as long as either replyer
  // exists.
  auto answer = [values](natsMsg*, comm::ReqConfiger& req) -> comm::Result<comm::AnyValue> {
    // The request record is reused: a request without Name must not see the previous key.
    std::string key = std::exchange(req.Name, {});
    auto it = values->find(key);
    if (it == values->end()) {
      return {{}, comm::Error("unknown configuration key " + comm::QuoteString(key))};
    }
    return {comm::AnyValue(it->second), {}};
  };
  return {comm::MakeReplyer2<comm::ReqConfiger>("request.configer", answer),
          comm::MakeReplyer2<comm::ReqConfiger>("request.configer.dev", answer)};
}

}  // namespace configer
