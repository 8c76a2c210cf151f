#include "bus/intake.h"
#include "comm/literal.h"
#include "comm/output.h"
#include "db/model/database.h"
#include "db/repo/repo.h"

namespace bus {

CountOutcome AssetCountAction(const std::string& actionName, const model::AssetEvent& req,
                              const std::shared_ptr<db::MongoDB>& mongo) {
  repo::RepoSession ctx{comm::Context::Make(), mongo};

  repo::DocSearchOptions search;
  search.CollectName = "database";
  search.Query["_id"] = comm::ObjectId::FromHex(req.DbId);
  search.Project = {"_id", "name", "assets"};
  model::Database library;
  auto [found, searchErr] = repo::RepoSeachDoc(ctx, search, library);
  comm::Print("action database data =>\n" + comm::Literal(library) + "\n");
  if (searchErr) return MongoFailure(searchErr);
  if (!found) return {CountOutcome::kUnstorable, "unknown_library"};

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
  if (!matched) return {CountOutcome::kUnstorable, "unknown_definition"};

  auto [count, countErr] = repo::RepoDbCountDoc(ctx, library.Name, collection);
  if (countErr) return MongoFailure(countErr);

  model::AssetCount snapshot;
  snapshot.DefId = req.DefId;
  if (actionName == "add" || actionName == "remove") snapshot.Count = count;
  snapshot.CreateTime = comm::Time::Now();
  auto [id, insertErr] = repo::RepoDbAddDoc(ctx, library.Name, "assetcount", snapshot);
  comm::Print("action add id =>\n" + comm::Literal(id) + "\n");
  comm::Println("----------------------------------");
  comm::Print("action add data =>\n" + comm::Literal(snapshot) + "\n");
  if (insertErr) return MongoFailure(insertErr);
  return {CountOutcome::kStored, nullptr};
}

}  // namespace bus
