#include <chrono>
#include <thread>

#include "bus/bus.h"
#include "comm/literal.h"
#include "comm/output.h"
#include "db/db.h"
#include "db/model/database.h"
#include "db/repo/repo.h"

namespace bus {
namespace {

// Events can arrive between the subscriptions and the database handle; they
// wait for the handle rather than being lost.
std::shared_ptr<db::MongoDB> AwaitMongoClient() {
  for (;;) {
    if (auto client = db::MongoClient()) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

const char* AssetCountAction(const std::string& actionName, const model::AssetEvent& req) {
  repo::RepoSession ctx{comm::Context::Make(), AwaitMongoClient()};

  repo::DocSearchOptions search;
  search.CollectName = "database";
  search.Query["_id"] = comm::ObjectId::FromHex(req.DbId);
  search.Project = {"_id", "name", "assets"};
  model::Database library;
  auto [found, searchErr] = repo::RepoSeachDoc(ctx, search, library);
  comm::Print("action database data =>\n" + comm::Literal(library) + "\n");
  if (searchErr) return "mongodb_error";
  if (!found) return "unknown_library";

  std::string collection;
  bool matched = false;
  if (library.Assets) {
    for (const auto& def : *library.Assets) {
      if (def.Id == req.DefId) {
        collection = def.Collection;
        matched = true;
      }
    }
  }
  if (!matched) return "unknown_definition";

  auto [count, countErr] = repo::RepoDbCountDoc(ctx, library.Name, collection);
  if (countErr) return "mongodb_error";

  model::AssetCount snapshot;
  snapshot.DefId = req.DefId;
  if (actionName == "add" || actionName == "remove") snapshot.Count = count;
  snapshot.CreateTime = comm::Time::Now();
  auto [id, insertErr] = repo::RepoDbAddDoc(ctx, library.Name, "assetcount", snapshot);
  comm::Print("action add id =>\n" + comm::Literal(id) + "\n");
  comm::Println("----------------------------------");
  comm::Print("action add data =>\n" + comm::Literal(snapshot) + "\n");
  return insertErr ? "mongodb_error" : nullptr;
}

}  // namespace bus
