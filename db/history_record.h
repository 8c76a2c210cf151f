#pragma once

// The two sides the history index has on the store: what it reads of the
// record (HistoryRecord) and what the store tells it it wrote
// (SnapshotObserver). The store is both; tests give fakes of either.

#include <bson/bson.h>

#include <cstdint>
#include <type_traits>
#include <string>
#include <vector>

#include "comm/context.h"
#include "comm/error.h"
#include "comm/time.h"
#include "db/model/asset_count.h"

namespace db {

// The snapshots of the record, read.
class HistoryRecord {
 public:
  virtual ~HistoryRecord() = default;

  // A callable borrowed for one call, each(doc) of a read (bson_t's
  // alignment attribute keeps it out of a std::function's signature).
  class DocFn {
   public:
    template <class F>
      requires(!std::is_same_v<std::remove_cvref_t<F>, DocFn>)
    DocFn(F&& each)
        : each_(const_cast<void*>(static_cast<const void*>(&each))),
          call_([](void* f, const bson_t* doc) -> comm::Error {
            return (*static_cast<std::remove_reference_t<F>*>(f))(doc);
          }) {}
    comm::Error operator()(const bson_t* doc) const { return call_(each_, doc); }

   private:
    void* each_;
    comm::Error (*call_)(void*, const bson_t*);
  };

  // The database names of every library of the central collection.
  virtual comm::Result<std::vector<std::string>> LibraryNames() const = 0;
  // How many snapshots of database `db` have createTime >= start.
  virtual comm::Result<int64_t> CountSnapshots(const std::string& db, comm::Time start) const = 0;
  // Hands each snapshot of database `db` with start <= createTime <= end to
  // each(doc) in stored order, with the fields "_id", "defId", "createTime"
  // and "count"; the first error ends the read.
  virtual comm::Error EachSnapshot(const comm::ContextPtr& ctx, const std::string& db, comm::Time start,
                                   comm::Time end, const DocFn& each) const = 0;
};

// Told what the record was given.
class SnapshotObserver {
 public:
  virtual ~SnapshotObserver() = default;

  // After MongoDB was asked to store `snapshots` in database `db`: the
  // first `stored` of them were stored, with `ids` (hex); failed: the insert
  // reported an error (some more may have been stored).
  virtual void Stored(const std::string& db, const std::vector<model::AssetCount>& snapshots,
                      const std::vector<std::string>& ids, size_t stored, bool failed) = 0;
  // Database `db` was written while nobody was told (before the observer
  // was set): what it holds of `db` is not to be trusted.
  virtual void TakeAway(const std::string& db) = 0;
};

}  // namespace db
