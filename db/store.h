#pragma once

// The library and snapshot store: finding a library and its definitions,
// fresh counts of a definition's collection (shared, see shared_counts.h),
// storing count snapshots and reading a window of them. The event intake
// and the HTTP handlers are given one store at start-up.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "comm/context.h"
#include "comm/error.h"
#include "comm/time.h"
#include "db/db.h"
#include "db/deadline_calls.h"
#include "db/history.h"
#include "db/history_record.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "db/shared_counts.h"

namespace db {

// The central collection of library documents, in the default database.
inline constexpr std::string_view kLibraryCollection = "database";

// Whether `name` may be used as a library's database name: at most 63
// bytes, none of NUL . $ / \ space " and not one of the server's own
// databases (admin, local, config); empty text means the default database.
// The error names the refused name.
comm::Error CheckLibraryName(std::string_view name);

// Whether `name` may be used as a definition's collection:
// no NUL (the driver would cut the name there) and not one of the server's
// own collections ("system." prefix). The error names the refused name.
// What the server itself refuses ("$", length, empty) is left to it, so
// that its own message is answered.
comm::Error CheckCollectionName(std::string_view name);

class Store final : public HistoryRecord {
 public:
  Store(std::shared_ptr<MongoDB> mongo, CountSettings counts);

  const std::shared_ptr<MongoDB>& Mongo() const { return mongo_; }
  const CountSettings& Counts() const { return counts_.Settings(); }

  // The library with id `dbId` (24 hex digits; other text finds nothing),
  // with its "_id", "name" and "assets". No match: false, no error. With a
  // ctx, the lookup runs on the store's own threads and is waited for only
  // while ctx lasts (then its Reason() is the error; library is untouched).
  comm::Result<bool> FindLibrary(const comm::ContextPtr& ctx, const std::string& dbId, model::Database& library) const;
  // The libraries with these ids, found with one request, as FindLibrary
  // reads each. A document that does not decode keeps its error beside what
  // was read of it; err: the request failed and nothing is found.
  struct LibraryFound {
    model::Database record;
    comm::Error err;
  };
  using Libraries = std::map<comm::ObjectId, LibraryFound>;
  comm::Error FindLibraries(const comm::ContextPtr& ctx, const std::vector<comm::ObjectId>& ids,
                            Libraries& found) const;
  // Adds a library document to the central collection; its id text.
  comm::Result<std::string> AddLibrary(const model::Database& library) const;
  // Ids and labels of at most `most` libraries, in stored order.
  comm::Error ListLibraries(const comm::ContextPtr& ctx, int64_t most, std::vector<model::LibraryLabel>& out) const;

  // A count of every document of collection `collection` in database `db`
  // that begins after this call (shared with other callers of the same
  // collection unless sharing is off); failed at once when either name is
  // refused.
  CountTicket Count(const std::string& db, const std::string& collection);

  // Stores snapshots in database `db`'s snapshot collection with one
  // request, in order. ids: the id of each stored one, empty text for those
  // not stored (an error stops the rest); err: the first failure.
  struct Stored {
    std::vector<std::string> ids;
    comm::Error err;
  };
  Stored AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& snapshots) const;

  // What AddSnapshots tells of what it stored (the history index), and the
  // index the history reads (none: it is not served here, and this instance
  // only keeps it complete for the instances that do). Between HoldHistory
  // and SetHistory the libraries stored into are noted, and the observer
  // takes them away when it is set: what was stored before it existed is
  // not in it.
  void HoldHistory();
  void SetHistory(std::shared_ptr<SnapshotObserver> observer, std::shared_ptr<HistoryIndexReader> served);
  // The count history over this record and the index served here.
  History CountHistory() const { return History(*this, served_.load()); }

  // The record as the history index reads it (see HistoryRecord).
  comm::Result<std::vector<std::string>> LibraryNames() const override;
  comm::Error EachSnapshot(const comm::ContextPtr& ctx, const std::string& db, comm::Time start, comm::Time end,
                           const DocFn& each) const override;
  // The same, newest first (of equal createTimes, in no set order), so that
  // a reader can stop once it has what it needs.
  template <class F>
  comm::Error EachSnapshotNewestFirst(const comm::ContextPtr& ctx, const std::string& db, comm::Time start,
                                      comm::Time end, F each) const {
    if (comm::Error err = CheckLibraryName(db)) return err;
    repo::PageSearchOptions search = WindowSearch(db, start, end);
    search.Sort = {{"createTime", -1}};
    return repo::RepoDocsEach(repo::RepoSession{ctx, mongo_}, search, std::move(each));
  }
  // How many snapshots of database `db` have createTime >= start.
  comm::Result<int64_t> CountSnapshots(const std::string& db, comm::Time start) const override;

 private:
  static repo::PageSearchOptions WindowSearch(const std::string& db, comm::Time start, comm::Time end);

  comm::Result<bool> FindLibraryNow(const comm::ContextPtr& ctx, const std::string& dbId,
                                    model::Database& library) const;

  std::shared_ptr<MongoDB> mongo_;
  SharedCounts counts_;
  std::atomic<std::shared_ptr<SnapshotObserver>> observer_;
  std::atomic<std::shared_ptr<HistoryIndexReader>> served_;
  mutable std::mutex heldMu_;
  bool holding_ = false;
  mutable std::set<std::string> held_;  // libraries stored into while holding
  // Last: its threads are joined before the members they use go.
  std::unique_ptr<DeadlineCalls> lookups_;
};

}  // namespace db
