#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "comm/json.h"

namespace comm {

// The request body of the configuration service.
struct ReqConfiger {
  std::string Name;

  static constexpr std::string_view kTypeName = "comm.ReqConfiger";
  static constexpr auto Fields() { return std::tuple{F("Name", &ReqConfiger::Name)}; }
};

}  // namespace comm
