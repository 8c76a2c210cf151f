// Dropping the databases a test made.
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
