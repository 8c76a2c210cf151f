/*
 * Turns a batch of parsed asset events into counts under way. PrepareAssetCounts reads the
 * libraries the batch names with one request and hands each event its library read. Resolve then
 * checks the event's definition and names and asks the store for a count, while an event that
 * fails a check gets another outcome and no ticket. PrintAssetCount dereferences the library read
 * set here, so it must come after the preparation.
 */
#include <map>

#include "bus/asset_action.h"
#include "comm/literal.h"
#include "comm/output.h"

namespace bus {

namespace {

// The definition of the event, its name check and its count.
void Resolve(IntakeStore& store, EventWork& work) {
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
    work.outcome = {CountOutcome::kUnstorable, DropReason::kUnknownDefinition};
    return;
  }
  if (db::CheckLibraryName(library.Name)) {
    work.refusedName = library.Name;
    work.outcome = {CountOutcome::kUnstorable, DropReason::kInvalidLibraryName};
    return;
  }
  // The error travels in the outcome, unlike the check above, which keeps the refused name for
  // PrintAssetCount to show.
  if (comm::Error err = db::CheckCollectionName(work.collection)) {
    work.outcome = {CountOutcome::kUnstorable, DropReason::kInvalidCollectionName, err};
    return;
  }
  // The outcome stays at kStored, its starting value, while the count is under way.
  work.ticket = store.Count(library.Name, work.collection);
}

}  // namespace

// Swapping with an empty string gives the memory back, which clear() alone need not do;
// shrink_to_fit asks the same for the ids. An id of exactly its bound is kept, and one cleared id
// is enough to return true.
bool ClearOversizedIds(model::AssetEvent& event) {
  std::string().swap(event.Api);
  bool cleared = false;
  for (auto [id, bound] : {std::pair{&event.DbId, kMaxDbIdBytes}, std::pair{&event.DefId, kMaxDefIdBytes}}) {
    if (id->size() <= bound) continue;
    cleared = true;
    id->clear();
    id->shrink_to_fit();
  }
  return cleared;
}

void PrepareAssetCounts(IntakeStore& store, std::vector<EventWork>& events, std::shared_ptr<const LibraryRead>& last) {
  struct Lookup {
    std::shared_ptr<const LibraryRead> read;
    bool found = false;
    comm::Error err;
  };
  std::map<comm::ObjectId, Lookup> lookups;
  std::vector<comm::ObjectId> ids;
  for (const auto& work : events) {
    const comm::ObjectId id = comm::ObjectId::FromHex(work.event.DbId);
    // Events of libraries A, B, A leave ids as A, B, because try_emplace reports an insertion only
    // the first time.
    if (lookups.try_emplace(id).second) ids.push_back(id);
  }
  db::Store::Libraries found;
  const comm::Error requestErr = store.FindLibraries(ids, found);
  // In the order the events first name them, so that equal reads in a row
  // share one dump.
  for (const comm::ObjectId& id : ids) {
    Lookup& lookup = lookups[id];
    auto read = std::make_shared<LibraryRead>();
    if (requestErr) {
      lookup.err = requestErr;
    } else if (auto it = found.find(id); it != found.end()) {
      read->record = std::move(it->second.record);
      lookup.err = it->second.err;
      lookup.found = !lookup.err;
    }
    // An unknown or failed library gets a dump too, of a default record, so that each event has
    // one to print.
    read->dump = "action database data =>\n" + comm::Literal(read->record) + "\n";
    if (last && last->dump == read->dump) {
      lookup.read = last;
    } else {
      lookup.read = last = std::move(read);
    }
  }
  for (auto& work : events) {
    const Lookup& lookup = lookups[comm::ObjectId::FromHex(work.event.DbId)];
    work.library = lookup.read;
    // Tested before the lookup's error, so that an oversized event ends as unstorable even when
    // MongoDB failed.
    if (work.oversized) {
      work.outcome = {CountOutcome::kUnstorable, DropReason::kOversizedId};
    } else if (lookup.err) {
      work.outcome = MongoFailure(lookup.err);
    } else if (!lookup.found) {
      work.outcome = {CountOutcome::kUnstorable, DropReason::kUnknownLibrary};
    } else {
      Resolve(store, work);
    }
  }
}

void PrintAssetCount(const EventWork& work, const model::AssetCount* snapshot, const std::string& id) {
  comm::Print(work.library->dump);
  if (!work.refusedName.empty()) comm::Println("action database name refused =>", comm::QuoteString(work.refusedName));
  if (work.outcome.reason == DropReason::kInvalidCollectionName)
    comm::Println("action collection name refused =>", comm::QuoteString(work.collection));
  if (!snapshot) return;
  comm::Print("action add id =>\n" + comm::Literal(id) + "\n");
  comm::Println("----------------------------------");
  comm::Print("action add data =>\n" + comm::Literal(*snapshot) + "\n");
}

}  // namespace bus
