#pragma once

// The service's MongoDB handle: the client pool, the default database and the
// per-library database cache. Handles are local name pairs over the pool;
// getting one sends nothing and cannot fail, errors show in the operation that
// uses it.

#include <mongoc/mongoc.h>

#include <atomic>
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

// The collection of count snapshots in each library's database.
inline constexpr std::string_view kSnapshotCollection = "assetcount";

struct MongoOptions {
  // An ascending index on "createTime" of each library's snapshot
  // collection, made when the service first uses that collection.
  bool CreateTimeIndex = true;
  // maxTimeMS of every find and count: the server ends an operation that
  // runs longer; 0: no bound.
  int64_t OperationTimeoutMs = 0;
};

// Makes the "createTime" index of one library's snapshot collection once,
// after the first operation that reached the server and found the collection
// (a write, or a read that saw documents); operations meanwhile go on
// without waiting. A refusal by the server is
// printed once and not retried; a failure to reach it leaves the index to a
// later operation.
class CreateTimeIndexOnce {
 public:
  void Ensure(const comm::MongoCollection& coll, const std::string& db);
  bool Done() const { return state_.load(std::memory_order_acquire) == kDone; }

 private:
  enum : int { kToDo, kRunning, kDone };
  std::atomic<int> state_{kToDo};
};

class Collection {
 public:
  Collection(std::shared_ptr<comm::MongoPool> pool, std::string db, std::string name,
             std::shared_ptr<CreateTimeIndexOnce> index = nullptr)
      : pool_(std::move(pool)), db_(std::move(db)), name_(std::move(name)), index_(std::move(index)) {}

  const std::string& DbName() const { return db_; }
  const std::string& Name() const { return name_; }

  // A client popped from the pool and the collection on it, for one operation.
  comm::MongoCollection Open() const;
  // Called after an operation on lease succeeded: makes the collection's
  // indexes if they are still to be made.
  void EnsureIndexes(const comm::MongoCollection& lease) const {
    if (index_ && !index_->Done()) index_->Ensure(lease, db_);
  }

 private:
  std::shared_ptr<comm::MongoPool> pool_;
  std::string db_;
  std::string name_;
  std::shared_ptr<CreateTimeIndexOnce> index_;
};

class DbHandle {
 public:
  // index: set for a library's database when its snapshot collection is to
  // be indexed.
  DbHandle(std::shared_ptr<comm::MongoPool> pool, std::string name,
           std::shared_ptr<CreateTimeIndexOnce> index = nullptr)
      : pool_(std::move(pool)), name_(std::move(name)), index_(std::move(index)) {}
  const std::string& Name() const { return name_; }
  Collection GetCollection(std::string_view name) const {
    return Collection(pool_, name_, std::string(name), name == kSnapshotCollection ? index_ : nullptr);
  }

 private:
  std::shared_ptr<comm::MongoPool> pool_;
  std::string name_;
  std::shared_ptr<CreateTimeIndexOnce> index_;
};

class MongoDB {
 public:
  // client: the connected pool; database: the default database (the one the
  // connection string names).
  MongoDB(std::shared_ptr<comm::MongoPool> client, std::string database, MongoOptions options = {})
      : Client(std::move(client)), Database(Client, std::move(database)), Options(options) {}
  explicit MongoDB(const comm::MongoDB& record, MongoOptions options = {})
      : MongoDB(record.Client, record.Database, options) {}
  MongoDB(const MongoDB&) = delete;
  MongoDB& operator=(const MongoDB&) = delete;

  const std::shared_ptr<comm::MongoPool> Client;
  const DbHandle Database;
  const MongoOptions Options;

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
std::shared_ptr<MongoDB> NewMongoDB(comm::NatsBus& bus, MongoOptions options = {});

}  // namespace db
