#include "api/asset_history.h"

#include <malloc.h>

#include <unordered_map>

#include "comm/bson.h"

namespace api {
namespace {

comm::Duration StepDuration(int64_t step) {
  return (step > kMaxStepSeconds || step < -kMaxStepSeconds) ? comm::Duration(0) : comm::Duration(step * 1000000000);
}

// Labels from the first definition of the library with that id; none found
// leaves the series unlabelled.
template <class Series>
void Label(Series& series, const std::string& defId, const model::Database& library) {
  if (!library.Assets) return;
  for (const auto& def : *library.Assets) {
    if (def.Id == defId) {
      series.DefType = def.Type;
      series.DefName = def.Label;
      series.DefId = def.Id;
      return;
    }
  }
}

// Windows of at least this many rows give their memory back when dropped.
constexpr size_t kTrimRows = 16384;
// Answers of at least this many bytes at most reserve their text first.
constexpr size_t kReserveBytes = 256 * 1024;

}  // namespace

int64_t GetStepIndex(const comm::Time& t, const comm::Time& endTime, int64_t step) {
  if (step == 0) return 0;
  // Whole seconds in integers: a double of the nanoseconds rounds up to the
  // next second for spans of months.
  int64_t whole = endTime.Sub(t).count() / 1000000000;
  return whole / step;
}

std::vector<TypeCount> ThinCountHistory(const std::vector<model::AssetCount>& snapshots, const model::Database& library,
                                        const comm::Time& endTime, int64_t step) {
  const comm::Duration d = StepDuration(step);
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
  for (auto& [defId, i] : index) Label(series[i], defId, library);
  return series;
}

HistoryWindow::~HistoryWindow() {
  if (rows_.capacity() < kTrimRows) return;
  std::vector<HistoryRow>().swap(rows_);
  malloc_trim(0);
}

uint32_t HistoryWindow::Intern(std::string_view defId) {
  auto found = index_.find(defId);
  if (found != index_.end()) return found->second;
  auto def = static_cast<uint32_t>(defs_.size());
  defs_.emplace_back(defId);
  index_.emplace(defs_.back(), def);
  return def;
}

comm::Error HistoryWindow::Add(const bson_t* doc) {
  namespace bd = comm::bson_detail;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return comm::Error("bson: invalid document");
  comm::ObjectId id;
  comm::Time createTime;
  HistoryRow row;
  scratch_.clear();
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    comm::Error err;
    if (key == "_id") {
      err = bd::Read(&it, id, std::string(key));
    } else if (key == "defId") {
      err = bd::Read(&it, scratch_, std::string(key));
    } else if (key == "count") {
      err = bd::Read(&it, row.Count, std::string(key));
    } else if (key == "createTime") {
      err = bd::Read(&it, createTime, std::string(key));
    }
    if (err) return err;
  }
  row.Millis = createTime.UnixMillis();
  row.Def = Intern(scratch_);
  rows_.push_back(row);
  return {};
}

namespace {

// A point as the record form answers it, over borrowed text.
struct PointView {
  comm::ObjectId Id;
  std::string_view DefId;
  int64_t Count = 0;
  comm::Time CreateTime;
  int64_t StepIndex = 0;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Id", &PointView::Id, "_id"), F("DefId", &PointView::DefId, "defId"),
                      F("Count", &PointView::Count, "count"), F("CreateTime", &PointView::CreateTime, "createTime"),
                      F("StepIndex", &PointView::StepIndex, "stepIndex")};
  }
};

}  // namespace

void WriteJson(comm::JsonWriter& w, const HistorySeriesList& v) {
  size_t most = 0;
  for (const HistorySeries& s : v.Series) {
    if (s.Time.Rows.empty()) continue;
    // At most this much per point: the fixed keys, two 20-digit numbers, the
    // longest time and every byte of the definition id escaped to 6.
    const std::string& def = s.Time.Window->DefId(s.Time.Window->Rows()[s.Time.Rows[0]].Def);
    most += s.Time.Rows.size() * (120 + comm::Time::kMaxRFC3339Nano + 6 * def.size());
  }
  if (most >= kReserveBytes) w.Reserve(most);
  comm::WriteJson(w, v.Series);
}

void WriteJson(comm::JsonWriter& w, const HistoryPoints& v) {
  w.BeginArray();
  for (uint32_t i : v.Rows) {
    const HistoryRow& r = v.Window->Rows()[i];
    PointView p;
    p.DefId = v.Window->DefId(r.Def);
    p.Count = r.Count;
    p.CreateTime = comm::Time::FromUnixMillis(r.Millis);
    p.StepIndex = GetStepIndex(p.CreateTime, v.EndTime, v.Step);
    w.Element();
    comm::WriteJson(w, p);
  }
  w.EndArray();
}

CountHistory ThinCountHistory(HistoryWindow window, const model::Database& library, const comm::Time& endTime,
                              int64_t step) {
  CountHistory answer;
  answer.Window = std::make_unique<HistoryWindow>(std::move(window));
  const HistoryWindow& rows = *answer.Window;
  const comm::Duration d = StepDuration(step);
  std::vector<int64_t> series(rows.DefCount(), -1);
  std::vector<int64_t> lastKept(rows.DefCount());  // whole seconds of the last kept point minus d
  const auto& all = rows.Rows();
  for (size_t i = all.size(); i-- > 0;) {
    const HistoryRow& r = all[i];
    const int64_t seconds = comm::Time::FromUnixMillis(r.Millis).UnixSeconds();
    int64_t& s = series[r.Def];
    if (s < 0) {
      s = static_cast<int64_t>(answer.Types.Series.size());
      HistorySeries& added = answer.Types.Series.emplace_back();
      added.Time = HistoryPoints{&rows, {}, endTime, step};
    } else if (lastKept[r.Def] < seconds) {
      continue;
    }
    answer.Types.Series[s].Time.Rows.push_back(static_cast<uint32_t>(i));
    lastKept[r.Def] = comm::Time::FromUnixMillis(r.Millis).Add(-d).UnixSeconds();
  }
  for (uint32_t def = 0; def < rows.DefCount(); ++def)
    if (series[def] >= 0) Label(answer.Types.Series[series[def]], rows.DefId(def), library);
  return answer;
}

}  // namespace api
