#pragma once

// The service's MongoDB handle: the client pool, the default database and the
// per-library database cache. Handles are local name pairs over the pool;
// getting one sends nothing and cannot fail, errors show in the operation that
// uses it.

#include <mongoc/mongoc.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "comm/mongo_pool.h"
#include "comm/nats_config_mongo.h"

namespace comm {
class NatsBus;
}

namespace db {

class Collection {
 public:
  Collection(std::shared_ptr<comm::MongoPool> pool, std::string db, std::string name)
      : pool_(std::move(pool)), db_(std::move(db)), name_(std::move(name)) {}

  const std::string& DbName() const { return db_; }
  const std::string& Name() const { return name_; }

  // A client popped from the pool and the collection on it, for one operation.
  comm::MongoCollection Open() const;

 private:
  std::shared_ptr<comm::MongoPool> pool_;
  std::string db_;
  std::string name_;
};

class DbHandle {
 public:
  DbHandle(std::shared_ptr<comm::MongoPool> pool, std::string name) : pool_(std::move(pool)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  Collection GetCollection(std::string_view name) const { return Collection(pool_, name_, std::string(name)); }

 private:
  std::shared_ptr<comm::MongoPool> pool_;
  std::string name_;
};

class MongoDB {
 public:
  // client: the connected pool; database: the default database (the one the
  // connection string names).
  MongoDB(std::shared_ptr<comm::MongoPool> client, std::string database)
      : Client(std::move(client)), Database(Client, std::move(database)) {}
  explicit MongoDB(const comm::MongoDB& record) : MongoDB(record.Client, record.Database) {}
  MongoDB(const MongoDB&) = delete;
  MongoDB& operator=(const MongoDB&) = delete;

  const std::shared_ptr<comm::MongoPool> Client;
  const DbHandle Database;

  // Collection `name` of the default database.
  Collection GetCollection(std::string_view name) const { return Database.GetCollection(name); }
  // An empty dbname means the default database (and leaves the cache alone).
  Collection GetDbCollection(std::string_view dbname, std::string_view name);
  // The cached handle of database `name`, made and cached on first use.
  std::shared_ptr<const DbHandle> GetOrCreateDatabase(std::string_view name);
  // A copy of the cache.
  std::map<std::string, std::shared_ptr<const DbHandle>> Databases() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const DbHandle>, std::less<>> databases_;
};

// The service's handle, set once at start-up by NewMongoDB; empty before.
std::shared_ptr<MongoDB> MongoClient();
void SetMongoClient(std::shared_ptr<MongoDB> client);

// Builds the handle from the configuration key "tree-mongo" and sets
// MongoClient; raises comm::Exception when that fails.
std::shared_ptr<MongoDB> NewMongoDB(comm::NatsBus& bus);

}  // namespace db
