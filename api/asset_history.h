#pragma once

// The count history: snapshots of a window grouped per definition and thinned
// to about one point per step.

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "comm/context.h"
#include "comm/error.h"
#include "comm/json.h"
#include "comm/time.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"

namespace db {
class Store;
}

namespace api {

// One definition's series, over a list of points of either form.
template <class Points>
struct BasicTypeCount {
  static constexpr std::string_view kTypeName = "api.TypeCount";

  Points Time;
  std::string DefName;
  int64_t DefType = 0;
  std::string DefId;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Time", &BasicTypeCount::Time, "times"), F("DefName", &BasicTypeCount::DefName, "defName"),
                      F("DefType", &BasicTypeCount::DefType, "defType"), F("DefId", &BasicTypeCount::DefId, "defId")};
  }
};

using TypeCount = BasicTypeCount<std::vector<std::shared_ptr<model::AssetCountV0>>>;

// Whole seconds from t to endTime, divided by step (both truncated toward zero).
int64_t GetStepIndex(const comm::Time& t, const comm::Time& endTime, int64_t step);

// A step of more than this many seconds in magnitude does not fit a duration
// in nanoseconds; such steps thin with a zero duration.
inline constexpr int64_t kMaxStepSeconds = INT64_MAX / 1000000000;

// Walks snapshots from last to first and keeps, per definition, a snapshot
// only when it lies at least one step (in whole seconds) before the last
// point kept; series are labelled from the library's definitions and listed
// in the order of their definition ids. This is the record form of
// the thinning; the handler uses the compact form below, which answers the
// same bytes.
std::vector<TypeCount> ThinCountHistory(const std::vector<model::AssetCount>& snapshots, const model::Database& library,
                                        const comm::Time& endTime, int64_t step);

// ---- compact form --------------------------------------------------------

// One snapshot of a window: its definition as an index into the window's
// definition ids.
struct HistoryRow {
  int64_t Millis = 0;  // createTime, Unix milliseconds
  int64_t Count = 0;
  uint32_t Def = 0;
};

// The snapshots of a window as rows, decoded straight from stored documents.
// A large window gives its memory back to the system when it is dropped.
class HistoryWindow {
 public:
  HistoryWindow() = default;
  HistoryWindow(HistoryWindow&&) noexcept = default;
  HistoryWindow& operator=(HistoryWindow&&) noexcept = default;
  ~HistoryWindow();

  // Appends one stored snapshot; its "_id", "defId", "count" and
  // "createTime" decode as the snapshot record's fields do, with the same
  // errors (the row is then not added).
  comm::Error Add(const bson_t* doc);
  // Appends one row of an already decoded snapshot.
  void Add(std::string_view defId, int64_t millis, int64_t count);
  // The same, for a definition index that Intern gave.
  uint32_t Intern(std::string_view defId);
  void AddRow(const HistoryRow& row) { rows_.push_back(row); }

  const std::vector<HistoryRow>& Rows() const { return rows_; }
  const std::string& DefId(uint32_t def) const { return defs_[def]; }
  size_t DefCount() const { return defs_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<HistoryRow> rows_;
  std::vector<std::string> defs_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
  std::string scratch_;
};

// The kept points of one definition, written as the record form's list of
// points.
struct HistoryPoints {
  const HistoryWindow* Window = nullptr;
  std::vector<uint32_t> Rows;  // indices into the window's rows, in the walk order
  comm::Time EndTime;
  int64_t Step = 0;
};
void WriteJson(comm::JsonWriter& w, const HistoryPoints& v);

using HistorySeries = BasicTypeCount<HistoryPoints>;

// The series, written as a list; a large answer reserves its text first.
struct HistorySeriesList {
  std::vector<HistorySeries> Series;
};
void WriteJson(comm::JsonWriter& w, const HistorySeriesList& v);

// The answer of the count history in compact form; the same keys as
// AssetCountHistory. It owns the window its points refer to.
struct CountHistory {
  static constexpr std::string_view kTypeName = "api.AssetCountHistory";

  double Time = 0;
  HistorySeriesList Types;
  std::unique_ptr<HistoryWindow> Window;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Time", &CountHistory::Time, "time"), F("Types", &CountHistory::Types, "types")};
  }
};

// The snapshots of database `db` with start <= createTime <= end, as the
// store's window read gives them: from the history index where it vouches
// for them, else from the store. source: "index" or "store".
comm::Error ReadHistoryWindow(db::Store& store, const comm::ContextPtr& ctx, const std::string& db,
                              const comm::Time& start, const comm::Time& end, HistoryWindow& window,
                              std::string_view& source);

// ThinCountHistory over rows.
CountHistory ThinCountHistory(HistoryWindow window, const model::Database& library, const comm::Time& endTime,
                              int64_t step);

// A definition's newest snapshot before a window: the count in force at its
// start.
struct InForcePoint {
  static constexpr std::string_view kTypeName = "api.InForcePoint";

  std::string DefId;
  std::string DefName;
  int64_t DefType = 0;
  int64_t Count = 0;
  comm::Time CreateTime;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("DefId", &InForcePoint::DefId, "defId"), F("DefName", &InForcePoint::DefName, "defName"),
                      F("DefType", &InForcePoint::DefType, "defType"), F("Count", &InForcePoint::Count, "count"),
                      F("CreateTime", &InForcePoint::CreateTime, "createTime")};
  }
};

// The count history with "inForce" after "types", when the request asks.
struct CountHistoryInForce {
  static constexpr std::string_view kTypeName = "api.AssetCountHistory";

  double Time = 0;
  HistorySeriesList Types;
  std::vector<InForcePoint> InForce;
  std::unique_ptr<HistoryWindow> Window;

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Time", &CountHistoryInForce::Time, "time"), F("Types", &CountHistoryInForce::Types, "types"),
                      F("InForce", &CountHistoryInForce::InForce, "inForce")};
  }
};

// For each definition of the library, its newest snapshot with createTime
// before `start`, in the order of the library's definitions; those without
// one are left out. Reads back from `start` in windows that grow fourfold
// from `span` (at least an hour), each through ReadHistoryWindow (the index's
// chunks where it vouches for them), and stops once every definition is
// found or the Unix epoch is reached.
comm::Error ReadInForce(db::Store& store, const comm::ContextPtr& ctx, const model::Database& library,
                        const comm::Time& start, comm::Duration span, std::vector<InForcePoint>& out);

}  // namespace api
