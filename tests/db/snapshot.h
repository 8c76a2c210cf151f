#pragma once

// A count snapshot as the history tests make them.

#include <cstdint>
#include <string>

#include "comm/time.h"
#include "db/model/asset_count.h"

inline model::AssetCount Snapshot(const std::string& def, int64_t count, int64_t millis) {
  model::AssetCount s;
  s.DefId = def;
  s.Count = count;
  s.CreateTime = comm::Time::FromUnixMillis(millis);
  return s;
}
