#pragma once

// The count series of the store: one series per definition of a library (of
// the four types the counts route groups), read through the same window read
// as the count history (the history index where it vouches, else the record).

#include <map>
#include <string>
#include <vector>

#include "api/prom/evaluator.h"
#include "comm/context.h"
#include "db/model/database.h"

namespace db {
class Store;
}

namespace api::prom {

inline constexpr std::string_view kMetricName = "vorl_asset_count";
// The label names of every series, sorted.
const std::vector<std::string>& SeriesLabelNames();
// Libraries a library regex is matched against at most.
inline constexpr int64_t kMostMatchedLibraries = 10000;

// The labels of one definition's series.
Labels DefinitionLabels(const std::string& libraryId, const model::Database& library, const model::DbAsset& def);

// Whether a regex of the library label matches every library: it matches the
// empty text or each of a few ids it could not have meant.
bool MatchesEveryLibrary(const Matcher& m);

// How a read at times takes the snapshots (Prometheus.IndexPerStep and
// RecordPerStep): only the index's chunks and the record's rows each time
// needs, or the whole window.
struct ReadMode {
  bool indexPerStep = true;
  bool recordPerStep = true;
};

class CountSource : public SeriesSource {
 public:
  CountSource(db::Store& store, comm::ContextPtr ctx, ReadMode mode = {})
      : store_(store), ctx_(std::move(ctx)), mode_(mode) {}

  ApiError Select(const std::vector<Matcher>& matchers, std::vector<SelectedSeries>& out) override;
  ApiError Read(std::vector<SelectedSeries>& series, int64_t fromMs, int64_t toMs,
                const std::vector<int64_t>* at) override;
  // Every library with at least one series (at most kMostMatchedLibraries
  // are looked at; past them a refusal).
  ApiError EveryLibrary(std::vector<const model::Database*>& out);

 private:
  ApiError Libraries(const std::vector<Matcher>& matchers, std::vector<const model::Database*>& out);
  // Every library id of the central collection, once; `why` ends the
  // refusal past kMostMatchedLibraries.
  ApiError ListAll(const std::string& why);
  // The libraries of these ids (valid hex) that exist, with their labels.
  ApiError Load(const std::vector<std::string>& ids, std::vector<const model::Database*>& out);

  db::Store& store_;
  comm::ContextPtr ctx_;
  ReadMode mode_;
  // The labels of libraries, which the lookup by id leaves out.
  ApiError LibraryLabels(const std::vector<comm::ObjectId>& ids);

  std::map<std::string, model::Database> found_;  // by id, found so far
  std::map<std::string, std::string> labels_;     // library labels by id
  std::vector<std::string> listed_;               // every library id, once listed
  bool listedAll_ = false;
};

}  // namespace api::prom
