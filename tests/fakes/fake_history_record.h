// A record held in memory: each library's snapshots in stored order, read
// as the store hands them (BSON documents), with every read noted.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/bson.h"
#include "db/history_record.h"

namespace fakes {

// Serves snapshots from a map keyed by library name to code that walks a db::HistoryRecord. Tests
// fill it with Add and can script an error with FailReads; EachSnapshot then filters by time,
// turns each match into BSON and passes it to the callback. One mutex guards the snapshots, the
// scripted error and the log of reads.
class FakeHistoryRecord final : public db::HistoryRecord {
 public:
  struct Asked {
    std::string db;
    int64_t startMs, endMs;
  };

  void Add(const std::string& db, model::AssetCount snapshot) {
    std::lock_guard lock(mu_);
    if (snapshot.Id.IsZero()) snapshot.Id = comm::ObjectId::Generate();
    libraries_[db].push_back(std::move(snapshot));
  }
  // Every read answers `err` after handing its first `after` snapshots.
  void FailReads(comm::Error err, size_t after) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    failAfter_ = after;
  }
  std::vector<Asked> Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  comm::Result<std::vector<std::string>> LibraryNames() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [db, rows] : libraries_) names.push_back(db);
    return {names, {}};
  }
  comm::Result<int64_t> CountSnapshots(const std::string& db, comm::Time start) const override {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& s : Of(db))
      if (s.CreateTime >= start) ++n;
    return {n, {}};
  }
  comm::Error EachSnapshot(const comm::ContextPtr&, const std::string& db, comm::Time start, comm::Time end,
                           const DocFn& each) const override {
    // Matches and the scripted error are copied under the lock and handed out after it is
    // released, so a callback may call Add or Reads here without deadlock. Snapshots added
    // meanwhile are not part of this walk.
    std::vector<model::AssetCount> window;
    comm::Error err;
    size_t failAfter = 0;
    {
      std::lock_guard lock(mu_);
      reads_.push_back({db, start.UnixMillis(), end.UnixMillis()});
      for (const auto& s : Of(db))
        if (s.CreateTime >= start && s.CreateTime <= end)
          window.push_back(s);
      err = err_;
      failAfter = failAfter_;
    }
    for (size_t i = 0; i < window.size(); ++i) {
      // With failAfter 2 and five matches, two documents are handed out and the error returns at i
      // == 2. With two matches or fewer the loop ends first and the last return gives the error.
      if (err && i == failAfter) return err;
      comm::BsonPtr doc = comm::ToBson(window[i]);
      if (comm::Error e = each(doc.get())) return e;
    }
    return err;
  }

 private:
  // The caller must hold mu_. An unknown library yields the shared empty vector, so no map entry
  // is created and the reference stays valid.
  const std::vector<model::AssetCount>& Of(const std::string& db) const {
    static const std::vector<model::AssetCount> none;
    auto it = libraries_.find(db);
    return it == libraries_.end() ? none : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<model::AssetCount>> libraries_;
  comm::Error err_;
  size_t failAfter_ = 0;
  mutable std::vector<Asked> reads_;
};

}  // namespace fakes
