#include "bus/intake_lane.h"
#include "comm/literal.h"
#include "comm/output.h"

namespace bus {

void PrepareAssetCount(db::Store& store, EventWork& work, std::shared_ptr<const LibraryRead>& last) {
  auto read = std::make_shared<LibraryRead>();
  auto [found, err] = store.FindLibrary(nullptr, work.event.DbId, read->record);
  read->dump = "action database data =>\n" + comm::Literal(read->record) + "\n";
  if (last && last->dump == read->dump) {
    work.library = last;
  } else {
    work.library = last = std::move(read);
  }
  if (err) {
    work.outcome = {CountOutcome::kFailed, "mongodb_error"};
    return;
  }
  if (!found) {
    work.outcome = {CountOutcome::kUnstorable, "unknown_library"};
    return;
  }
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
  work.ticket = store.Count(library.Name, work.collection);
}

void PrintAssetCount(const EventWork& work, const model::AssetCount* snapshot, const std::string& id) {
  comm::Print(work.library->dump);
  if (!work.refusedName.empty()) comm::Println("action database name refused =>", comm::QuoteString(work.refusedName));
  if (!snapshot) return;
  comm::Print("action add id =>\n" + comm::Literal(id) + "\n");
  comm::Println("----------------------------------");
  comm::Print("action add data =>\n" + comm::Literal(*snapshot) + "\n");
}

}  // namespace bus
