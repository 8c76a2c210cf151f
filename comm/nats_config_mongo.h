#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "comm/error.h"
#include "comm/mongo_pool.h"

namespace comm {

// A collection handle together with the pooled client it was taken from.
class MongoCollection {
 public:
  MongoCollection(MongoPool::Client client, mongoc_collection_t* coll) : client_(std::move(client)), coll_(coll) {}
  ~MongoCollection() {
    if (coll_) mongoc_collection_destroy(coll_);
  }
  MongoCollection(MongoCollection&& o) noexcept : client_(std::move(o.client_)), coll_(std::exchange(o.coll_, nullptr)) {}
  MongoCollection& operator=(MongoCollection&&) = delete;

  mongoc_collection_t* Raw() const { return coll_; }
  mongoc_client_t* ClientRaw() const { return client_.get(); }

 private:
  MongoPool::Client client_;
  mongoc_collection_t* coll_;
};

// The connected client pool and the database named in the connection string.
struct MongoDB {
  std::shared_ptr<MongoPool> Client;
  std::string Database;

  MongoCollection GetCollection(const std::string& name) const;
};

// The database name of a connection string: the text after the last "/" and
// before the last "?"; empty when there is no "?" or the "/" comes after it.
std::string MongoDatabaseName(const std::string& mongodns);

// The waits the pool's connection string is given where it names none of
// its own; 0 leaves the driver's default. Set before a pool is made.
struct MongoTimeouts {
  int32_t ConnectMs = 0;
  int32_t ServerSelectionMs = 5000;  // the driver's own 30 s held every operation on a server that is gone
  int32_t SocketMs = 0;
};
void SetMongoTimeouts(const MongoTimeouts& timeouts);

// Returns the format error; raises comm::Exception when the client cannot be
// configured, connected or pinged.
Result<std::shared_ptr<MongoDB>> createMongo(const std::string& mongodns);

}  // namespace comm
