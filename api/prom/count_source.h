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

class CountSource : public SeriesSource {
 public:
  CountSource(db::Store& store, comm::ContextPtr ctx) : store_(store), ctx_(std::move(ctx)) {}

  ApiError Select(const std::vector<Matcher>& matchers, std::vector<SelectedSeries>& out) override;
  ApiError Read(std::vector<SelectedSeries>& series, int64_t fromMs, int64_t toMs) override;

 private:
  ApiError Libraries(const std::vector<Matcher>& matchers, std::vector<const model::Database*>& out);

  db::Store& store_;
  comm::ContextPtr ctx_;
  // The labels of libraries, which the lookup by id leaves out.
  ApiError LibraryLabels(const std::vector<comm::ObjectId>& ids);

  std::map<std::string, model::Database> found_;  // by id, found so far
  std::map<std::string, std::string> labels_;     // library labels by id
  std::vector<std::string> listed_;               // every library id, once listed
  bool listedAll_ = false;
};

}  // namespace api::prom
