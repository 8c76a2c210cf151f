#pragma once

// The count action of asset events: the library and definition looked up,
// the count asked for, and the lines each event prints.

#include <memory>
#include <string>
#include <vector>

#include "bus/event_work.h"
#include "bus/intake_store.h"
#include "db/model/asset_count.h"

namespace bus {

// Drops what an event holds and the action does not use: Api, and an id
// longer than kMaxDbIdBytes / kMaxDefIdBytes (cleared; then true). The event
// then still reads its library and prints its dump line, and stops there.
bool ClearOversizedIds(model::AssetEvent& event);

// The count action of events that arrived before this call, first part:
// loads each library once for all of them (printing nothing yet; `last` is
// the previous read, shared when equal), takes for each event the
// definition whose Id is its DefId (the last of several), checks the
// library's name and asks the store for a fresh count. Sets the outcome of
// an event that stops here.
// The libraries of all of them are looked up with one request.
void PrepareAssetCounts(IntakeStore& store, std::vector<EventWork>& events, std::shared_ptr<const LibraryRead>& last);
// Its printed lines: the library dump, then, when a snapshot was built, its
// id (empty text when it was not stored), the rule and the snapshot.
void PrintAssetCount(const EventWork& work, const model::AssetCount* snapshot, const std::string& id);

}  // namespace bus
