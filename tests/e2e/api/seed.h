// Writes libraries, count snapshots and asset documents straight into
// MongoDB, the way the platform and the event intake leave them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "comm/bson.h"
#include "db/db.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"

class Seed {
 public:
  // On the MongoDB at base_uri (a URI ending in "/"), with central_db as the
  // default database. Failures raise std::runtime_error.
  Seed(const std::string& base_uri, const std::string& central_db);

  // Stores the library in the central "database" collection (a zero id is
  // replaced by a new one) and returns its id as 24 hex digits.
  std::string AddLibrary(model::Database library);
  // Appends the snapshots to db's "assetcount" collection, in this order.
  void AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& snapshots);
  // Appends n small documents to db's collection.
  void AddDocs(const std::string& db, const std::string& collection, int n);
  void DropDatabases(const std::vector<std::string>& names);

  const std::shared_ptr<db::MongoDB>& Handle() const { return mongo_; }

 private:
  void InsertMany(const std::string& db, const std::string& collection, std::vector<comm::BsonPtr> docs);

  std::shared_ptr<db::MongoDB> mongo_;
};

// A definition of a library.
model::DbAsset Definition(const std::string& id, const std::string& label, int64_t type, const std::string& collection);
// The seeding programs' library "bench library" in database name: definitions
// "definition <i>" with new ids, types 10, 20, 30, 40 in turn, each counting
// the collection "defs_<i>".
model::Database BenchLibrary(const std::string& name, int64_t definitions);
// A MongoDB URI as Seed takes it, with its closing "/".
std::string SeedBaseUri(std::string uri);
