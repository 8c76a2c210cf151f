#pragma once

// Count snapshots ("assetcount" collection of each library's database), their
// answer form, and the asset event of the bus.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "comm/json.h"
#include "comm/object_id.h"
#include "comm/time.h"

namespace model {

struct AssetCount {
  static constexpr std::string_view kTypeName = "model.AssetCount";

  comm::ObjectId Id;  // left zero on insert, so the server side gets a generated id
  std::string DefId;
  int64_t Count = 0;
  comm::Time CreateTime;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Id", &AssetCount::Id, "_id", "_id"), F("DefId", &AssetCount::DefId, "defId", "defId"),
                      F("Count", &AssetCount::Count, "count", "count"),
                      F("CreateTime", &AssetCount::CreateTime, "createTime", "createTime")};
  }
};

// A snapshot as the count history answers it; never stored.
struct AssetCountV0 {
  static constexpr std::string_view kTypeName = "model.AssetCountV0";

  comm::ObjectId Id;
  std::string DefId;
  int64_t Count = 0;
  comm::Time CreateTime;
  int64_t StepIndex = 0;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Id", &AssetCountV0::Id, "_id", "_id"), F("DefId", &AssetCountV0::DefId, "defId", "defId"),
                      F("Count", &AssetCountV0::Count, "count", "count"),
                      F("CreateTime", &AssetCountV0::CreateTime, "createTime", "createTime"),
                      F("StepIndex", &AssetCountV0::StepIndex, "stepIndex", "stepIndex")};
  }
};

// "asset.added" / "asset.removed": JSON keys are the field names.
struct AssetEvent {
  static constexpr std::string_view kTypeName = "model.AssetEvent";

  std::string DefId;
  std::string DbId;  // the library id as 24 hex digits
  std::string Api;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("DefId", &AssetEvent::DefId), F("DbId", &AssetEvent::DbId), F("Api", &AssetEvent::Api)};
  }
};

}  // namespace model
