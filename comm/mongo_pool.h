#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>

namespace comm {

// The process-wide MongoDB client pool. The C client is not thread-safe, so
// every operation pops a client for its duration and pushes it back.
class MongoPool {
 public:
  explicit MongoPool(mongoc_client_pool_t* pool) : pool_(pool) {}
  ~MongoPool() {
    if (pool_) mongoc_client_pool_destroy(pool_);
  }
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  struct Pusher {
    mongoc_client_pool_t* pool;
    void operator()(mongoc_client_t* c) const { mongoc_client_pool_push(pool, c); }
  };
  using Client = std::unique_ptr<mongoc_client_t, Pusher>;

  Client Pop() const { return Client(mongoc_client_pool_pop(pool_), Pusher{pool_}); }
  mongoc_client_pool_t* Raw() const { return pool_; }

 private:
  mongoc_client_pool_t* pool_;
};

}  // namespace comm
