#pragma once

// The count history: snapshots of a window grouped per definition and thinned
// to about one point per step.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "comm/json.h"
#include "comm/time.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"

namespace api {

struct TypeCount {
  static constexpr std::string_view kTypeName = "api.TypeCount";

  std::vector<std::shared_ptr<model::AssetCountV0>> Time;
  std::string DefName;
  int64_t DefType = 0;
  std::string DefId;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Time", &TypeCount::Time, "times"), F("DefName", &TypeCount::DefName, "defName"),
                      F("DefType", &TypeCount::DefType, "defType"), F("DefId", &TypeCount::DefId, "defId")};
  }
};

// Whole seconds from t to endTime, divided by step (both truncated toward zero).
int64_t GetStepIndex(const comm::Time& t, const comm::Time& endTime, int64_t step);

// A step of more than this many seconds in magnitude does not fit a duration
// in nanoseconds; such steps thin with a zero duration.
inline constexpr int64_t kMaxStepSeconds = INT64_MAX / 1000000000;

// Walks snapshots from last to first and keeps, per definition, a snapshot
// only when it lies at least one step (in whole seconds) before the last
// point kept; series are labelled from the library's definitions and listed
// in the order their definitions were first met.
std::vector<TypeCount> ThinCountHistory(const std::vector<model::AssetCount>& snapshots, const model::Database& library,
                                        const comm::Time& endTime, int64_t step);

}  // namespace api
