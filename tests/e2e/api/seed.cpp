/*
 * Fills MongoDB with test data over a client pool that the constructor opens. AddLibrary,
 * AddSnapshots and AddDocs turn their input into BSON documents and hand them to InsertMany, where
 * a failed write becomes an exception. The free functions only build values, so a library from
 * BenchLibrary is stored once AddLibrary receives it.
 */
#include "tests/e2e/api/seed.h"

#include <stdexcept>

#include "comm/bson.h"
#include "tests/support/mongo_cleanup.h"

Seed::Seed(const std::string& base_uri, const std::string& central_db) {
  mongoc_init();
  std::string text = base_uri + central_db + "?connectTimeoutMS=3000&serverSelectionTimeoutMS=5000";
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (!uri) throw std::runtime_error("MongoDB URI " + text + ": " + error.message);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongo_ = std::make_shared<db::MongoDB>(std::make_shared<comm::MongoPool>(pool), central_db);
}

void Seed::InsertMany(const std::string& db, const std::string& collection, std::vector<comm::BsonPtr> docs) {
  // The driver reports an empty bulk as an error, so zero documents must return here.
  if (docs.empty()) return;
  auto coll = mongo_->GetDbCollection(db, collection).Open();
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll.Raw(), nullptr);
  // Without options the bulk is ordered: the first failure stops the rest, while earlier documents
  // stay stored.
  for (const auto& d : docs) mongoc_bulk_operation_insert(bulk, d.get());
  bson_error_t error;
  uint32_t ok = mongoc_bulk_operation_execute(bulk, nullptr, &error);
  mongoc_bulk_operation_destroy(bulk);
  if (!ok) throw std::runtime_error("insert into " + db + "." + collection + ": " + error.message);
}

std::string Seed::AddLibrary(model::Database library) {
  // The new id goes into this function's copy, so the caller learns it only from the return value.
  if (library.Id.IsZero()) library.Id = comm::ObjectId::Generate();
  std::vector<comm::BsonPtr> docs;
  docs.push_back(comm::ToBson(library));
  InsertMany("", "database", std::move(docs));
  return library.Id.Hex();
}

void Seed::AddSnapshots(const std::string& db, const std::vector<model::AssetCount>& snapshots) {
  std::vector<comm::BsonPtr> docs;
  for (const auto& s : snapshots) docs.push_back(comm::ToBson(s));
  InsertMany(db, "assetcount", std::move(docs));
}

void Seed::AddDocs(const std::string& db, const std::string& collection, int n) {
  std::vector<comm::BsonPtr> docs;
  for (int i = 0; i < n; ++i) {
    comm::BsonPtr doc = comm::NewBson();
    BSON_APPEND_INT32(doc.get(), "n", i);
    docs.push_back(std::move(doc));
  }
  InsertMany(db, collection, std::move(docs));
}

void Seed::DropDatabases(const std::vector<std::string>& names) { DropMongoDatabases(*mongo_, names); }

model::DbAsset Definition(const std::string& id, const std::string& label, int64_t type, const std::string& collection) {
  model::DbAsset def;
  def.Id = id;
  def.Label = label;
  def.Type = type;
  def.Collection = collection;
  return def;
}

model::Database BenchLibrary(const std::string& name, int64_t definitions) {
  model::Database library;
  library.Name = name;
  library.Label = "bench library";
  // Assets is set even for zero definitions, so callers can dereference it.
  library.Assets.emplace();
  // i % 4 cycles the type: i = 0 gives 10, 3 gives 40, 4 gives 10 again.
  for (int64_t i = 0; i < definitions; ++i)
    library.Assets->push_back(Definition(comm::ObjectId::Generate().Hex(), "definition " + std::to_string(i),
                                         10 * (i % 4 + 1), "defs_" + std::to_string(i)));
  return library;
}

std::string SeedBaseUri(std::string uri) {
  // back() needs a non-empty string, hence the order of the tests.
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri;
}
