// Dropping the databases a test made, and filling a collection.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "db/db.h"

// Drops each of `names` through one client of mongo's pool; errors are ignored.
inline void DropMongoDatabases(const db::MongoDB& mongo, const std::vector<std::string>& names) {
  auto client = mongo.Client->Pop();
  for (const auto& name : names) {
    mongoc_database_t* d = mongoc_client_get_database(client.get(), name.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }
}

// Appends n small documents ({"i": 0..n-1}) to db.collection in one bulk
// insert; the driver's message on failure, else empty text.
inline std::string AddDocsInBulk(const db::MongoDB& mongo, const std::string& db, const std::string& collection,
                                 int n) {
  auto lease = db::Collection(mongo.Client, db, collection).Open();
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(lease.Raw(), nullptr);
  for (int i = 0; i < n; ++i) {
    bson_t* doc = BCON_NEW("i", BCON_INT32(i));
    mongoc_bulk_operation_insert(bulk, doc);
    bson_destroy(doc);
  }
  bson_error_t error;
  bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error);
  mongoc_bulk_operation_destroy(bulk);
  return ok ? std::string() : std::string(error.message);
}
