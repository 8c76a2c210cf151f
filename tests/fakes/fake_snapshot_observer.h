// An observer of the store that notes what it is told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "db/history_record.h"

namespace fakes {

// Keeps a copy of each Stored and TakeAway call, in order of arrival, for a test to compare
// afterwards. Calls and getters share one mutex, so the code under test may report from its own
// threads while the test looks on.
class FakeSnapshotObserver final : public db::SnapshotObserver {
 public:
  struct Told {
    std::string db;
    std::vector<model::AssetCount> snapshots;
    std::vector<std::string> ids;
    // Kept exactly as passed, without checking it against the sizes of snapshots or ids.
    size_t stored;
    bool failed;
  };

  std::vector<Told> Stores() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::vector<std::string> TakenAway() const {
    std::lock_guard lock(mu_);
    return takenAway_;
  }

  void Stored(const std::string& db, const std::vector<model::AssetCount>& snapshots,
              const std::vector<std::string>& ids, size_t stored, bool failed) override {
    std::lock_guard lock(mu_);
    stored_.push_back({db, snapshots, ids, stored, failed});
  }
  void TakeAway(const std::string& db) override {
    std::lock_guard lock(mu_);
    takenAway_.push_back(db);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Told> stored_;
  std::vector<std::string> takenAway_;
};

}  // namespace fakes
