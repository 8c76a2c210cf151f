// The count history request body, decoded and checked as the handler does,
// then the thinning of a window of snapshots with the decoded step.

#include <set>
#include <string>
#include <vector>

#include "api/asset_history.h"
#include "api/service_asset.h"
#include "comm/json.h"
#include "fuzz/fuzz_check.h"

namespace {

// Snapshots of three definitions spread over the window, oldest first.
std::vector<model::AssetCount> Window(const comm::Time& start, const comm::Time& end) {
  std::vector<model::AssetCount> out;
  const comm::Duration span = end.Sub(start);
  constexpr int kPoints = 24;
  for (int i = 0; i <= kPoints; ++i) {
    model::AssetCount s;
    s.DefId = "def" + std::to_string(i % 3);
    s.Count = i;
    s.CreateTime = start.Add(span / kPoints * i);
    out.push_back(s);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  api::ReqAssetCount req;
  auto [body, parseErr] = comm::ParseJson(FuzzText(data, size));
  if (parseErr || !(body.is_object() || body.is_null())) return 0;
  if (comm::ReadJson(body, req, comm::JsonPath{})) return 0;
  if (req.Step == 0 || req.StartTime.empty() || req.EndTime.empty() || req.DbId.empty()) return 0;
  auto [start, startErr] = req.GetStartTime();
  auto [end, endErr] = req.GetEndTime();
  if (startErr || endErr) return 0;

  model::Database library;
  library.Assets.emplace();
  for (int i = 0; i < 2; ++i) library.Assets->push_back({.Id = "def" + std::to_string(i), .Label = "d", .Type = 10});

  const auto snapshots = Window(start, end);
  const auto series = api::ThinCountHistory(snapshots, library, end, req.Step);

  // Every definition met gives one series, which starts at its newest snapshot.
  FUZZ_CHECK(series.size() == 3);
  std::set<std::string> seen;
  size_t points = 0;
  for (const auto& s : series) {
    FUZZ_CHECK(!s.Time.empty());
    const std::string& def = s.Time.front()->DefId;
    FUZZ_CHECK(seen.insert(def).second);
    for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
      if (it->DefId == def) {
        FUZZ_CHECK(s.Time.front()->Count == it->Count);
        break;
      }
    }
    for (const auto& p : s.Time) FUZZ_CHECK(p->DefId == def);
    FUZZ_CHECK(s.DefId == (def == "def2" ? "" : def));
    points += s.Time.size();
  }
  FUZZ_CHECK(points <= snapshots.size());

  api::AssetCountHistory answer;
  answer.Types = series;
  FUZZ_CHECK(!comm::ToJson(answer).err);
  return 0;
}
