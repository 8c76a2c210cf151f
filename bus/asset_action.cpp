#include <map>

#include "bus/intake_lane.h"
#include "comm/literal.h"
#include "comm/output.h"

namespace bus {

namespace {

// The definition of the event, its name check and its count.
void Resolve(db::Store& store, EventWork& work) {
  const model::Database& library = work.library->record;
  bool matched = false;
  if (library.Assets) {
    for (const auto& def : *library.Assets) {
      if (def.Id == work.event.DefId) {
        work.collection = def.Collection;
        matched = true;
      }
    }
  }
  if (!matched) {
    work.outcome = {CountOutcome::kUnstorable, "unknown_definition"};
    return;
  }
  if (db::CheckLibraryName(library.Name)) {
    work.refusedName = library.Name;
    work.outcome = {CountOutcome::kUnstorable, "invalid_library_name"};
    return;
  }
  if (comm::Error err = db::CheckCollectionName(work.collection)) {
    work.outcome = {CountOutcome::kUnstorable, "invalid_collection_name", err};
    return;
  }
  work.ticket = store.Count(library.Name, work.collection);
}

}  // namespace

void PrepareAssetCounts(db::Store& store, std::vector<EventWork>& events, std::shared_ptr<const LibraryRead>& last) {
  struct Lookup {
    std::shared_ptr<const LibraryRead> read;
    bool found = false;
    comm::Error err;
  };
  std::map<comm::ObjectId, Lookup> lookups;
  for (auto& work : events) {
    const comm::ObjectId id = comm::ObjectId::FromHex(work.event.DbId);
    auto [it, fresh] = lookups.try_emplace(id);
    Lookup& lookup = it->second;
    if (fresh) {
      auto read = std::make_shared<LibraryRead>();
      auto [found, err] = store.FindLibrary(nullptr, work.event.DbId, read->record);
      read->dump = "action database data =>\n" + comm::Literal(read->record) + "\n";
      if (last && last->dump == read->dump) {
        lookup.read = last;
      } else {
        lookup.read = last = std::move(read);
      }
      lookup.found = found;
      lookup.err = err;
    }
    work.library = lookup.read;
    if (lookup.err) {
      work.outcome = MongoFailure(lookup.err);
    } else if (!lookup.found) {
      work.outcome = {CountOutcome::kUnstorable, "unknown_library"};
    } else {
      Resolve(store, work);
    }
  }
}

void PrintAssetCount(const EventWork& work, const model::AssetCount* snapshot, const std::string& id) {
  comm::Print(work.library->dump);
  if (!work.refusedName.empty()) comm::Println("action database name refused =>", comm::QuoteString(work.refusedName));
  if (work.outcome.reason && std::string_view(work.outcome.reason) == "invalid_collection_name")
    comm::Println("action collection name refused =>", comm::QuoteString(work.collection));
  if (!snapshot) return;
  comm::Print("action add id =>\n" + comm::Literal(id) + "\n");
  comm::Println("----------------------------------");
  comm::Print("action add data =>\n" + comm::Literal(*snapshot) + "\n");
}

}  // namespace bus
