#pragma once

// The sample library of the demo: definitions of each type, their assets and
// a few weeks of count snapshots, written in the store's own document shapes.

#include <memory>
#include <random>
#include <string>

#include "db/db.h"
#include "db/model/database.h"
#include "tools/history_mark/history_mark.h"

namespace demo {

// The fixed id of the sample library, so that its dashboard URL stays the same.
inline constexpr const char* kLibraryId = "64d0a11ce0000000000de301";

// Loads the sample library, storing it first (with its assets and history
// over the last `days` days) when the store does not hold it yet; then the
// history index's mark of its database is taken away before and after the
// writes. Failures raise comm::Exception.
model::Database EnsureLibrary(const std::shared_ptr<db::MongoDB>& mongo, int days, std::mt19937& rng,
                              tools::HistoryMark& mark);

// Adds one asset document to the definition's collection.
void AddAsset(const std::shared_ptr<db::MongoDB>& mongo, const model::Database& library, const model::DbAsset& def,
              std::mt19937& rng);
// Removes one asset document; false when the collection is empty.
bool RemoveAsset(const std::shared_ptr<db::MongoDB>& mongo, const model::Database& library, const model::DbAsset& def);

}  // namespace demo
