/*
 * Keeps the process's MongoDB handle and opens collections through it. NewMongoDB builds the
 * handle from the record the bus returns and stores it in a shared cell, where MongoClient finds
 * it. GetDbCollection looks up or makes the handle of a database under a lock, and
 * Collection::Open takes a client from the pool.
 */
#include "db/db.h"

#include "comm/bson.h"
#include "comm/context.h"
#include "comm/nats.h"
#include "comm/output.h"

namespace db {

void CreateTimeIndexOnce::Ensure(const comm::MongoCollection& coll, const std::string& db) {
  int expected = kToDo;
  // One caller wins the step to kRunning; the others return at once without waiting, so they may
  // go on before the index exists.
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
  comm::BsonPtr cmd = comm::NewBson();
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", std::string(kSnapshotCollection).c_str());
  // Each child document is written into its parent's buffer, so they must be closed innermost
  // first, before the parent is used again.
  bson_t indexes, index, key;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, "createTime", 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", "createTime_1");
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  bson_error_t error;
  bool ok = mongoc_collection_write_command_with_opts(coll.Raw(), cmd.get(), nullptr, nullptr, &error);
  // A failure that did not come from the server, such as a lost connection, resets the state so
  // that a later call tries again. A refusal by the server is printed and final.
  if (!ok && error.domain != MONGOC_ERROR_SERVER && error.domain != MONGOC_ERROR_WRITE_CONCERN) {
    state_.store(kToDo, std::memory_order_release);
    return;
  }
  if (!ok) comm::Println("mongo index createTime of " + db + "." + std::string(kSnapshotCollection) + " not created:",
                         std::string(error.message));
  state_.store(kDone, std::memory_order_release);
}

comm::MongoCollection Collection::Open() const {
  auto client = pool_->Pop();
  // Taken before the client is moved; both then go into one object, as the collection must not
  // outlive its client.
  mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), db_.c_str(), name_.c_str());
  return comm::MongoCollection(std::move(client), coll);
}

Collection MongoDB::GetDbCollection(std::string_view dbname, std::string_view name) {
  if (dbname.empty()) return GetCollection(name);
  return GetOrCreateDatabase(dbname)->GetCollection(name);
}

std::shared_ptr<const DbHandle> MongoDB::GetOrCreateDatabase(std::string_view name) {
  // Held over both lookup and insertion, so callers naming the same database share one handle and
  // one index state.
  std::lock_guard lock(mu_);
  auto it = databases_.find(name);
  if (it != databases_.end()) return it->second;
  auto handle = std::make_shared<const DbHandle>(
      Client, std::string(name), Options.CreateTimeIndex ? std::make_shared<CreateTimeIndexOnce>() : nullptr);
  databases_.emplace(std::string(name), handle);
  return handle;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add databases.
std::map<std::string, std::shared_ptr<const DbHandle>> MongoDB::Databases() const {
  std::lock_guard lock(mu_);
  return {databases_.begin(), databases_.end()};
}

namespace {
comm::SharedCell<MongoDB> g_client;
}

std::shared_ptr<MongoDB> MongoClient() { return g_client.Load(); }
void SetMongoClient(std::shared_ptr<MongoDB> client) { g_client.Store(std::move(client)); }

std::shared_ptr<MongoDB> NewMongoDB(comm::NatsBus& bus, MongoOptions options) {
  auto [record, err] = bus.NewMongoDBFromConfigDev("tree-mongo");
  // Thrown before the cell is touched, so a client set earlier stays in place.
  if (err) throw comm::Exception(err);
  auto handle = std::make_shared<MongoDB>(*record, options);
  SetMongoClient(handle);
  return handle;
}

}  // namespace db
