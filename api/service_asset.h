/*
 * Holds the shapes that the statistics handlers read and answer, with the handlers' declarations.
 * Each struct's Fields() pairs its members with their JSON names for comm's JSON code, so a new
 * member needs its entry there too. ReqAssetCount keeps its times as text until its getters parse
 * them.
 */
#pragma once

// The two statistics endpoints: current counts per definition, and the
// thinned count history of a time window.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/handler.h"
#include "api/asset_history.h"
#include "comm/json.h"
#include "comm/time.h"

namespace api {

struct CountDefItem {
  static constexpr std::string_view kTypeName = "api.CountDefItem";
  int64_t DefItemNum = 0;
  std::string DefName;
  // The definition's collection name, the same one its count is taken from; DefName is its label.
  std::string DefKey;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("DefItemNum", &CountDefItem::DefItemNum, "defItemNum"),
                      F("DefName", &CountDefItem::DefName, "defName"), F("DefKey", &CountDefItem::DefKey, "defKey")};
  }
};

struct AssetDefCountInfo {
  static constexpr std::string_view kTypeName = "api.AssetDefCountInfo";
  // Each list follows the stored order of the library's definitions; a type without definitions
  // leaves its list empty.
  std::vector<CountDefItem> Mesh;
  std::vector<CountDefItem> Image;
  std::vector<CountDefItem> Material;
  std::vector<CountDefItem> Env3d;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Mesh", &AssetDefCountInfo::Mesh, "mesh"), F("Image", &AssetDefCountInfo::Image, "image"),
                      F("Material", &AssetDefCountInfo::Material, "material"),
                      F("Env3d", &AssetDefCountInfo::Env3d, "env3d")};
  }
};

struct ReqAssetCount {
  static constexpr std::string_view kTypeName = "api.ReqAssetCount";
  std::string DbId;
  // 0 stands for not given: GetInfo refuses it, so a request cannot ask for a step of 0.
  int64_t Step = 0;
  std::string StartTime;
  std::string EndTime;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("DbId", &ReqAssetCount::DbId, "dbId"), F("Step", &ReqAssetCount::Step, "step"),
                      F("StartTime", &ReqAssetCount::StartTime, "startTime"),
                      F("EndTime", &ReqAssetCount::EndTime, "endTime")};
  }

  // Parses anew at each call and fails on malformed text, so the error half must be checked before
  // the time is used.
  comm::Result<comm::Time> GetStartTime() const;
  comm::Result<comm::Time> GetEndTime() const;
};

// The answer of the count history: "time" (seconds taken) before "types".
struct AssetCountHistory {
  static constexpr std::string_view kTypeName = "api.AssetCountHistory";
  double Time = 0;
  std::vector<TypeCount> Types;
  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Time", &AssetCountHistory::Time, "time"), F("Types", &AssetCountHistory::Types, "types")};
  }
};

// Registers "/asset/info/types/:dbId" and "/asset/info" with the plain GET.
void AssetCount(const RouteGroup& router);

comm::Result<comm::AnyValue> GetAssetCount(engine::RequestContext& c, ApiSession& apictx);
comm::Result<comm::AnyValue> GetInfo(engine::RequestContext& c, ApiSession& apictx);

}  // namespace api
