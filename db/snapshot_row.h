#pragma once

// The fields of a stored snapshot that the count history uses, decoded as
// the snapshot record decodes them (the same errors), for both the history
// handler's window and the history index's backfill.

#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "comm/error.h"
#include "comm/object_id.h"

namespace db {

// Reads "_id", "defId", "count" and "createTime" (as Unix milliseconds);
// fields absent keep their zero values.
comm::Error ReadSnapshotRow(const bson_t* doc, std::string& defId, int64_t& millis, int64_t& count,
                            comm::ObjectId* id = nullptr);

}  // namespace db
