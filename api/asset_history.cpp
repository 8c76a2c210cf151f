/*
 * Thins count snapshots into one series per definition and finds the counts in force before a
 * window. Rows read from the store land in a HistoryWindow, which turns definition ids into small
 * indices. ThinCountHistory walks the rows from last to first, and its points refer back to them
 * by index, so the window has to live until the JSON is written. ReadInForce uses the same window
 * read, stepping back in time from the start. Both forms of the thinning expect snapshots in
 * ascending time order.
 */
#include "api/asset_history.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "comm/bson.h"
#include "db/snapshot_row.h"
#include "db/store.h"

namespace api {
namespace {

comm::Duration StepDuration(int64_t step) {
  // A step of 60 gives 60,000,000,000 ns. Past 9,223,372,036 seconds the multiplication would
  // overflow, so such steps become zero.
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
  // Step zero answers 0 instead of dividing by zero. With step 60, a point 150.9 seconds before
  // endTime has 150 whole seconds and index 2; one 30 seconds after endTime gives -30 / 60, which
  // is index 0 too.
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
  // Going backwards meets each definition's newest snapshot first. That one is kept
  // unconditionally, and older ones are measured against the last one kept.
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    const model::AssetCount& r = *it;
    auto found = index.find(r.DefId);
    if (found == index.end()) {
      index.emplace(r.DefId, series.size());
      series.emplace_back().Time.push_back(point(r));
      continue;
    }
    const auto& last = series[found->second].Time.back();
    // With step 60 and a kept point at second 1000, a snapshot at second 940 is kept and one at
    // 941 is dropped.
    if (last->CreateTime.Add(-d).UnixSeconds() >= r.CreateTime.UnixSeconds()) {
      series[found->second].Time.push_back(point(r));
    }
  }
  // Series in the order of their definition ids.
  std::vector<std::pair<std::string, size_t>> order(index.begin(), index.end());
  std::sort(order.begin(), order.end());
  std::vector<TypeCount> sorted;
  sorted.reserve(series.size());
  for (auto& [defId, i] : order) {
    Label(series[i], defId, library);
    sorted.push_back(std::move(series[i]));
  }
  return sorted;
}

HistoryWindow::~HistoryWindow() {
  if (rows_.capacity() < kTrimRows) return;
  // The swap frees the buffer now. Left to the member's own destructor, it would be freed only
  // after malloc_trim had run, and the trim could not return it to the system.
  std::vector<HistoryRow>().swap(rows_);
  malloc_trim(0);
}

uint32_t HistoryWindow::Intern(std::string_view defId) {
  // Indices count up from 0 in order of first appearance, and a known id gets its old index back.
  // The transparent hash finds it without building a std::string.
  auto found = index_.find(defId);
  if (found != index_.end()) return found->second;
  auto def = static_cast<uint32_t>(defs_.size());
  defs_.emplace_back(defId);
  index_.emplace(defs_.back(), def);
  return def;
}

comm::Error HistoryWindow::Add(const bson_t* doc) {
  HistoryRow row;
  // scratch_ is reused for the id of each document. Interning waits until decoding has succeeded,
  // so a failed document adds neither a row nor a definition.
  if (comm::Error err = db::ReadSnapshotRow(doc, scratch_, row.Millis, row.Count)) return err;
  row.Def = Intern(scratch_);
  rows_.push_back(row);
  return {};
}

void HistoryWindow::Add(std::string_view defId, int64_t millis, int64_t count) {
  rows_.push_back(HistoryRow{millis, count, Intern(defId)});
}

namespace {

// A point as the record form answers it, over borrowed text.
struct PointView {
  // The writer below never sets this, so each point carries the default id.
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
    // An empty series has no first row to take the definition from. All rows of a series share one
    // definition, so the first row's id length holds for the rest.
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
    // Worked out while writing, from the series' EndTime and Step, so the rows need not store it.
    p.StepIndex = GetStepIndex(p.CreateTime, v.EndTime, v.Step);
    w.Element();
    comm::WriteJson(w, p);
  }
  w.EndArray();
}

namespace {

// The history's rows into a window, each definition interned once a run.
class WindowRows final : public db::HistoryRows {
 public:
  explicit WindowRows(HistoryWindow& window) : window_(window) {}
  void Row(std::string_view defId, int64_t millis, int64_t count) override {
    // A run of rows with one id skips the hash lookup. has_ covers the first row: last_ starts
    // empty, so an empty id would otherwise match it and use an index that was never interned.
    if (!has_ || defId != last_) {
      def_ = window_.Intern(defId);
      last_.assign(defId);
      has_ = true;
    }
    window_.AddRow(HistoryRow{millis, count, def_});
  }
  void Clear() override {
    window_ = HistoryWindow();
    // The fresh window knows no definitions, so def_ is stale. Resetting has_ makes the next row
    // intern again even when its id equals last_.
    has_ = false;
  }

 private:
  HistoryWindow& window_;
  std::string last_;
  uint32_t def_ = 0;
  bool has_ = false;
};

}  // namespace

comm::Error ReadHistoryWindow(db::Store& store, const comm::ContextPtr& ctx, const std::string& db,
                              const comm::Time& start, const comm::Time& end, HistoryWindow& window,
                              std::string_view& source) {
  WindowRows rows(window);
  const db::HistoryAnswer answer = store.CountHistory().Read(ctx, db, start, end, rows);
  // Set even when the read fails, so the returned error has to be checked separately.
  source = answer.source == db::HistorySource::Index ? "index" : "store";
  return answer.err;
}

CountHistory ThinCountHistory(HistoryWindow window, const model::Database& library, const comm::Time& endTime,
                              int64_t step) {
  CountHistory answer;
  // The window moves to the heap before any point is made, because each HistoryPoints holds a raw
  // pointer to it. Moving the answer later moves only the unique_ptr, and those pointers stay
  // valid.
  answer.Window = std::make_unique<HistoryWindow>(std::move(window));
  const HistoryWindow& rows = *answer.Window;
  const comm::Duration d = StepDuration(step);
  std::vector<HistoryPoints> kept(rows.DefCount());
  std::vector<bool> met(rows.DefCount(), false);
  std::vector<int64_t> lastKept(rows.DefCount());  // whole seconds of the last kept point minus d
  const auto& all = rows.Rows();
  // Tests before it decrements, so the unsigned index ends at 0 without wrapping: three rows give
  // 2, 1, 0.
  for (size_t i = all.size(); i-- > 0;) {
    const HistoryRow& r = all[i];
    const int64_t seconds = comm::Time::FromUnixMillis(r.Millis).UnixSeconds();
    if (!met[r.Def]) {
      met[r.Def] = true;
      kept[r.Def] = HistoryPoints{&rows, {}, endTime, step};
    } else if (lastKept[r.Def] < seconds) {
      // lastKept already has the step taken off: with step 300 and a kept point at second 2000 it
      // holds 1700, so a row at 1701 is skipped and one at 1700 is kept.
      continue;
    }
    kept[r.Def].Rows.push_back(static_cast<uint32_t>(i));
    lastKept[r.Def] = comm::Time::FromUnixMillis(r.Millis).Add(-d).UnixSeconds();
  }
  // Series in the order of their definition ids, whatever order the
  // snapshots came in.
  std::vector<uint32_t> order;
  for (uint32_t def = 0; def < rows.DefCount(); ++def)
    if (met[def]) order.push_back(def);
  std::sort(order.begin(), order.end(), [&rows](uint32_t a, uint32_t b) { return rows.DefId(a) < rows.DefId(b); });
  for (uint32_t def : order) {
    HistorySeries& added = answer.Types.Series.emplace_back();
    added.Time = std::move(kept[def]);
    Label(added, rows.DefId(def), library);
  }
  return answer;
}

}  // namespace api

namespace api {

comm::Error ReadInForce(db::Store& store, const comm::ContextPtr& ctx, const model::Database& library,
                        const comm::Time& start, comm::Duration span, std::vector<InForcePoint>& out) {
  // Emptied first and filled only at the end, so a failed read leaves no points in it.
  out.clear();
  if (!library.Assets || library.Assets->empty()) return {};
  const int64_t first = 0;  // the walk ends at the Unix epoch: a dozen spans back from today

  struct Newest {
    bool met = false;
    bool done = false;  // met in an earlier, newer round
    int64_t millis = 0;
    int64_t count = 0;
  };
  std::unordered_map<std::string, size_t> wanted;
  // emplace keeps the first asset of a repeated id, and empty ids are not looked for. left
  // therefore counts distinct ids; counting assets instead would keep it above zero.
  for (size_t i = 0; i < library.Assets->size(); ++i)
    if (!(*library.Assets)[i].Id.empty()) wanted.emplace((*library.Assets)[i].Id, i);
  std::vector<Newest> newest(library.Assets->size());
  size_t left = wanted.size();

  const int64_t hour = 3600 * 1000;
  int64_t length = std::max<int64_t>(hour, std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  // Window ends are inclusive, so the last one must lie before start: a start at 5000 ms gives
  // 4999, and one at 5000.4 ms gives 5000.
  int64_t hi = start.TruncateToMillis().UnixMillis() - 1;
  if (start.TruncateToMillis() != start) ++hi;  // a fraction of a millisecond: that millisecond is before it
  while (left > 0 && hi >= first) {
    // Both ends count: with hi 9,999,999 and length 3,600,000, lo is 6,400,000. When less than a
    // full length remains, the window begins at first.
    const int64_t lo = hi - first < length ? first : hi - length + 1;
    HistoryWindow window;
    std::string_view source;
    if (comm::Error readErr = ReadHistoryWindow(store, ctx, library.Name, comm::Time::FromUnixMillis(lo),
                                                comm::Time::FromUnixMillis(hi), window, source))
      return readErr;
    // Maps the window's definition indices to library positions, so ids are compared once per
    // definition and not per row. -1 marks ids that are not wanted or were settled in a newer
    // window.
    std::vector<int64_t> slot(window.DefCount(), -1);
    for (uint32_t def = 0; def < window.DefCount(); ++def) {
      auto it = wanted.find(window.DefId(def));
      if (it != wanted.end() && !newest[it->second].done) slot[def] = static_cast<int64_t>(it->second);
    }
    for (const HistoryRow& r : window.Rows()) {
      if (slot[r.Def] < 0) continue;
      Newest& n = newest[static_cast<size_t>(slot[r.Def])];
      // Rows may come in any order here: the greatest time wins, and between equal times the later
      // row does.
      if (!n.met || r.Millis >= n.millis) n = Newest{true, false, r.Millis, r.Count};
    }
    // Settled only after the whole window is scanned, and done lets each definition lower left
    // just once.
    for (Newest& n : newest) {
      if (n.met && !n.done) {
        n.done = true;
        --left;
      }
    }
    if (lo <= first) break;
    // Ending one millisecond below this window neither repeats nor misses a snapshot. The guard on
    // the next line keeps the growth from overflowing.
    hi = lo - 1;
    length = length > INT64_MAX / 4 ? INT64_MAX : length * 4;
  }
  for (size_t i = 0; i < newest.size(); ++i) {
    // newest follows library positions, so no sort is needed. The second entry of a repeated id
    // was never met and drops out here.
    if (!newest[i].met) continue;
    const model::DbAsset& def = (*library.Assets)[i];
    out.push_back(InForcePoint{def.Id, def.Label, def.Type, newest[i].count, comm::Time::FromUnixMillis(newest[i].millis)});
  }
  return {};
}

}  // namespace api
