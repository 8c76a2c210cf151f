/*
 * Reads a snapshot document in one pass over its fields, in whatever order they come, and stops at
 * the first that does not decode.
 */
#include "db/snapshot_row.h"

#include <string_view>

#include "comm/bson.h"
#include "comm/object_id.h"
#include "comm/time.h"

namespace db {

comm::Error ReadSnapshotRow(const bson_t* doc, std::string& defId, int64_t& millis, int64_t& count,
                            comm::ObjectId* idOut) {
  namespace bd = comm::bson_detail;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return comm::Error("bson: invalid document");
  comm::ObjectId id;
  comm::Time createTime;
  // Callers may reuse their variables from row to row; without this reset an absent field would
  // keep the previous row's value.
  defId.clear();
  count = 0;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    comm::Error err;
    if (key == "_id") {
      err = bd::Read(&it, id, std::string(key));
    } else if (key == "defId") {
      err = bd::Read(&it, defId, std::string(key));
    } else if (key == "count") {
      err = bd::Read(&it, count, std::string(key));
    } else if (key == "createTime") {
      err = bd::Read(&it, createTime, std::string(key));
    }
    if (err) return err;
  }
  // millis and the id are written only on success, whereas defId and count may have changed before
  // an error.
  millis = createTime.UnixMillis();
  if (idOut) *idOut = id;
  return {};
}

}  // namespace db
