#pragma once

// The count history's one read: a window's snapshots from the history index
// where it vouches for all of them, else from the record, and the typed
// reason when the index did not answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/context.h"
#include "comm/error.h"
#include "comm/time.h"
#include "db/history_record.h"

namespace db {

// Why the index did not answer a window; None: it did.
enum class HistoryMiss : uint8_t {
  None,
  RedisDown,     // not reached, not answering in time, or an append failed
  RedisError,    // a command answered an error
  Dirty,         // this instance has something of the library's that the index lacks
  NoMark,        // never indexed here, or its mark was taken away
  Filling,       // being indexed
  Epoch,         // a writer was forgotten since it was indexed
  LeaseExpired,  // some writer's lease ran out
  BeforeMark,    // the window begins before "complete since"
  Retention,     // the window begins before what RetentionDays keeps
  Changed,       // the library's generation changed during the read
  ChunkGone,     // a listed chunk is gone (deleted, evicted)
  Corrupt,       // the index's keys disagree with each other or cannot be read
};
inline constexpr size_t kHistoryMisses = static_cast<size_t>(HistoryMiss::Corrupt) + 1;
// The metric label of a reason ("none", "redis_down", ...).
const char* HistoryMissName(HistoryMiss miss);

// The index's read side, as the history sees it.
class HistoryIndexReader {
 public:
  virtual ~HistoryIndexReader() = default;
  using RowFn = std::function<void(const std::string& defId, int64_t millis, int64_t count)>;
  // The window [startMs, endMs] of database `db` (createTime in Unix
  // milliseconds), each row handed to each(defId, millis, count), every
  // definition's rows in stored order. None: the index vouches for every
  // snapshot of the window; else the rows handed so far are to be dropped.
  virtual HistoryMiss ReadRows(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each) = 0;
  // The same, where the reader needs of each definition only its last row
  // at or before each of `times` (ascending): the rows handed are some of
  // ReadRows' in the same order, among them, for each time and definition,
  // every row of the latest millisecond at or before it inside the window.
  virtual HistoryMiss ReadRowsAt(const std::string& db, int64_t startMs, int64_t endMs,
                                 const std::vector<int64_t>& times, const RowFn& each) {
    (void)times;
    return ReadRows(db, startMs, endMs, each);
  }
};

// Where a window's rows go.
class HistoryRows {
 public:
  virtual ~HistoryRows() = default;
  // A snapshot; a definition's snapshots come in stored order.
  virtual void Row(std::string_view defId, int64_t millis, int64_t count) = 0;
  // Drops every row handed so far.
  virtual void Clear() = 0;
};

enum class HistorySource : uint8_t { Index, Record };

struct HistoryAnswer {
  HistorySource source = HistorySource::Record;
  HistoryMiss miss = HistoryMiss::None;  // why not the index (None: it answered, or there is none)
  comm::Error err;                       // of the record's read
};

// The history of one record, with the index that serves it (none: every
// window is read from the record).
class History {
 public:
  History(const HistoryRecord& record, std::shared_ptr<HistoryIndexReader> index)
      : record_(record), index_(std::move(index)) {}

  // The snapshots of database `db` with start <= createTime <= end, handed
  // to `rows`: the index's, or, when it does not vouch for them, the
  // record's after the index's are cleared.
  HistoryAnswer Read(const comm::ContextPtr& ctx, const std::string& db, comm::Time start, comm::Time end,
                     HistoryRows& rows) const;
  // The index's rows alone, for a reader that reads the record its own way:
  // true when the index vouched for them (times: see ReadRowsAt; null: the
  // whole window); false: none, or the rows handed are to be dropped.
  bool ReadIndex(const std::string& db, int64_t startMs, int64_t endMs, const std::vector<int64_t>* times,
                 const HistoryIndexReader::RowFn& each) const;

 private:
  // The index's answer (none: no index, or a name it is not asked for).
  std::optional<HistoryMiss> AskIndex(const std::string& db, int64_t startMs, int64_t endMs,
                                      const std::vector<int64_t>* times, const HistoryIndexReader::RowFn& each) const;

  const HistoryRecord& record_;
  std::shared_ptr<HistoryIndexReader> index_;
};

}  // namespace db
