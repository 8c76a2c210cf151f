#include "api/asset_history.h"

#include <unordered_map>

namespace api {

int64_t GetStepIndex(const comm::Time& t, const comm::Time& endTime, int64_t step) {
  if (step == 0) return 0;
  // Whole seconds in integers: a double of the nanoseconds rounds up to the
  // next second for spans of months.
  int64_t whole = endTime.Sub(t).count() / 1000000000;
  return whole / step;
}

std::vector<TypeCount> ThinCountHistory(const std::vector<model::AssetCount>& snapshots, const model::Database& library,
                                        const comm::Time& endTime, int64_t step) {
  const comm::Duration d = (step > kMaxStepSeconds || step < -kMaxStepSeconds)
                               ? comm::Duration(0)
                               : comm::Duration(step * 1000000000);
  std::vector<TypeCount> series;
  std::unordered_map<std::string, size_t> index;
  auto point = [&](const model::AssetCount& r) {
    auto p = std::make_shared<model::AssetCountV0>();
    p->DefId = r.DefId;
    p->Count = r.Count;
    p->CreateTime = r.CreateTime;
    p->StepIndex = GetStepIndex(r.CreateTime, endTime, step);
    return p;
  };
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    const model::AssetCount& r = *it;
    auto found = index.find(r.DefId);
    if (found == index.end()) {
      index.emplace(r.DefId, series.size());
      series.emplace_back().Time.push_back(point(r));
      continue;
    }
    const auto& last = series[found->second].Time.back();
    if (last->CreateTime.Add(-d).UnixSeconds() >= r.CreateTime.UnixSeconds()) {
      series[found->second].Time.push_back(point(r));
    }
  }
  for (auto& [defId, i] : index) {
    if (!library.Assets) break;
    for (const auto& def : *library.Assets) {
      if (def.Id == defId) {
        series[i].DefType = def.Type;
        series[i].DefName = def.Label;
        series[i].DefId = def.Id;
        break;
      }
    }
  }
  return series;
}

}  // namespace api
