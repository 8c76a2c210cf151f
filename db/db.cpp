#include "db/db.h"

#include <atomic>

#include "comm/nats.h"

namespace db {

comm::MongoCollection Collection::Open() const {
  auto client = pool_->Pop();
  mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), db_.c_str(), name_.c_str());
  return comm::MongoCollection(std::move(client), coll);
}

Collection MongoDB::GetDbCollection(std::string_view dbname, std::string_view name) {
  if (dbname.empty()) return GetCollection(name);
  return GetOrCreateDatabase(dbname)->GetCollection(name);
}

std::shared_ptr<const DbHandle> MongoDB::GetOrCreateDatabase(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = databases_.find(name);
  if (it != databases_.end()) return it->second;
  auto handle = std::make_shared<const DbHandle>(Client, std::string(name));
  databases_.emplace(std::string(name), handle);
  return handle;
}

std::map<std::string, std::shared_ptr<const DbHandle>> MongoDB::Databases() const {
  std::lock_guard lock(mu_);
  return {databases_.begin(), databases_.end()};
}

namespace {
std::atomic<std::shared_ptr<MongoDB>> g_client;
}

std::shared_ptr<MongoDB> MongoClient() { return g_client.load(); }
void SetMongoClient(std::shared_ptr<MongoDB> client) { g_client.store(std::move(client)); }

std::shared_ptr<MongoDB> NewMongoDB(comm::NatsBus& bus) {
  auto [record, err] = bus.NewMongoDBFromConfigDev("tree-mongo");
  if (err) throw comm::Exception(err);
  auto handle = std::make_shared<MongoDB>(*record);
  SetMongoClient(handle);
  return handle;
}

}  // namespace db
