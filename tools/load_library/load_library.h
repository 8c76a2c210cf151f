#pragma once

// Stores a library described by one JSON file: its document in the central
// "database" collection, the documents of its definitions' collections and
// its "assetcount" snapshots (the file's format: docs/data-model.md).

#include <memory>
#include <string>

#include "comm/error.h"
#include "db/db.h"
#include "tools/history_mark/history_mark.h"

namespace loader {

struct Loaded {
  std::string id;  // the library's id, 24 hex digits
  size_t definitions = 0;
  size_t documents = 0;
  size_t snapshots = 0;
};

// `replace`: a library of the same id is removed first, with its
// definitions' collections and its snapshots; without it such a library is
// an error and nothing is written. `mark`: the history index's mark of the
// library's database is taken away before anything is written (when that
// fails nothing is) and again once everything is, so that a backfill that
// began meanwhile is not trusted either.
comm::Result<Loaded> LoadLibrary(const std::shared_ptr<db::MongoDB>& mongo, const std::string& json, bool replace,
                                 tools::HistoryMark* mark = nullptr);

}  // namespace loader
