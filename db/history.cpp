/*
 * Both reads go through AskIndex, whose empty optional means the index was not asked, unlike a
 * HistoryMiss, which is its answer. Read then turns to the record, while ReadIndex just returns
 * false.
 */
#include "db/history.h"

#include "db/snapshot_row.h"
#include "db/store.h"

namespace db {

// The names stand in the enum's order: Dirty is 3 and gives "dirty". A reason added before Corrupt
// without its name here would shift the later ones and leave Corrupt a null pointer.
const char* HistoryMissName(HistoryMiss miss) {
  static constexpr const char* kNames[kHistoryMisses] = {
      "none",         "redis_down",  "redis_error", "dirty",   "no_mark",    "filling", "epoch",
      "lease_expired", "before_mark", "retention",   "changed", "chunk_gone", "corrupt"};
  const auto i = static_cast<size_t>(miss);
  return i < kHistoryMisses ? kNames[i] : "corrupt";
}

HistoryAnswer History::Read(const comm::ContextPtr& ctx, const std::string& db, comm::Time start, comm::Time end,
                            HistoryRows& rows) const {
  HistoryAnswer answer;
  const auto miss = AskIndex(db, start.TruncateToMillis().UnixMillis(), end.TruncateToMillis().UnixMillis(), nullptr,
                             [&rows](const std::string& defId, int64_t millis, int64_t count) {
                               rows.Row(defId, millis, count);
                             });
  if (miss) {
    answer.miss = *miss;
    if (answer.miss == HistoryMiss::None) {
      answer.source = HistorySource::Index;
      return answer;
    }
    // The index may have handed over rows before it missed; kept, they would appear again from the
    // record.
    rows.Clear();
  }
  std::string defId;
  // If this read fails, rows already handed over are not cleared here, so the caller must look at
  // err first.
  answer.err = record_.EachSnapshot(ctx, db, start, end, [&](const bson_t* doc) {
    int64_t millis = 0, count = 0;
    if (comm::Error err = ReadSnapshotRow(doc, defId, millis, count)) return err;
    rows.Row(defId, millis, count);
    return comm::Error();
  });
  return answer;
}

bool History::ReadIndex(const std::string& db, int64_t startMs, int64_t endMs, const std::vector<int64_t>* times,
                        const HistoryIndexReader::RowFn& each) const {
  // An empty optional compares unequal to None, so an index not asked also gives false.
  return AskIndex(db, startMs, endMs, times, each) == HistoryMiss::None;
}

std::optional<HistoryMiss> History::AskIndex(const std::string& db, int64_t startMs, int64_t endMs,
                                             const std::vector<int64_t>* times,
                                             const HistoryIndexReader::RowFn& each) const {
  if (!index_ || CheckLibraryName(db)) return std::nullopt;
  return times ? index_->ReadRowsAt(db, startMs, endMs, *times, each) : index_->ReadRows(db, startMs, endMs, each);
}

}  // namespace db
