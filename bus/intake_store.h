#pragma once

// What an intake lane asks of the store, as an interface, so that a lane can
// be run over a fake in a unit test; StoreIntake serves it from db::Store.

#include <memory>
#include <string>
#include <vector>

#include "comm/error.h"
#include "comm/object_id.h"
#include "db/model/asset_count.h"
#include "db/shared_counts.h"
#include "db/store.h"

namespace bus {

class IntakeStore {
 public:
  virtual ~IntakeStore() = default;
  // Whether counts of one collection are shared (db::CountSettings::Share).
  virtual bool SharesCounts() const = 0;
  // The libraries with these ids, with one request (db::Store::FindLibraries).
  virtual comm::Error FindLibraries(const std::vector<comm::ObjectId>& ids, db::Store::Libraries& found) = 0;
  virtual db::CountTicket Count(const std::string& db, const std::string& collection) = 0;
  virtual db::Store::Stored AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& snapshots) = 0;
};

class StoreIntake final : public IntakeStore {
 public:
  explicit StoreIntake(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  bool SharesCounts() const override { return store_->Counts().Share; }
  comm::Error FindLibraries(const std::vector<comm::ObjectId>& ids, db::Store::Libraries& found) override {
    return store_->FindLibraries(nullptr, ids, found);
  }
  db::CountTicket Count(const std::string& db, const std::string& collection) override {
    return store_->Count(db, collection);
  }
  db::Store::Stored AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& snapshots) override {
    return store_->AddSnapshots(db, snapshots);
  }

 private:
  std::shared_ptr<db::Store> store_;
};

}  // namespace bus
