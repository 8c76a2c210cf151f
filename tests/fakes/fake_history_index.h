// The history index's read side, scripted: it hands the rows it was given
// and then answers the miss it was given, noting every window asked.
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "db/history.h"

namespace fakes {

class FakeHistoryIndex final : public db::HistoryIndexReader {
 public:
  using Row = std::tuple<std::string, int64_t, int64_t>;  // (defId, millis, count)
  struct Asked {
    std::string db;
    int64_t startMs, endMs;
  };

  // What each read hands, and its answer (None: the index vouches).
  void Answer(std::vector<Row> rows, db::HistoryMiss miss) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
    miss_ = miss;
  }
  std::vector<Asked> Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  db::HistoryMiss ReadRows(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each) override {
    std::vector<Row> rows;
    db::HistoryMiss miss;
    {
      std::lock_guard lock(mu_);
      reads_.push_back({db, startMs, endMs});
      rows = rows_;
      miss = miss_;
    }
    for (const auto& [def, ms, count] : rows) each(def, ms, count);
    return miss;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Row> rows_;
  db::HistoryMiss miss_ = db::HistoryMiss::None;
  std::vector<Asked> reads_;
};

}  // namespace fakes
