#pragma once

// One event on its way through the intake: what it carries, and what the
// preparing thread found for it (its library, definition and count).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bus/intake.h"
#include "db/model/database.h"
#include "db/shared_counts.h"

namespace bus {

// A library as one event's lookup read it, with its dump line; events that
// read the same record in a row share one.
struct LibraryRead {
  model::Database record;
  std::string dump;
};

struct EventWork {
  // Either way the snapshot holds the fresh count of the definition.
  AssetAction action = AssetAction::kAdd;
  std::string subject;
  model::AssetEvent event;
  std::string reply;  // durable intake: where its acknowledgement goes
  std::chrono::steady_clock::time_point arrived;
  // Refused at intake: an id longer than its shape allows, cleared so that
  // the event holds none of it (only the lookup and its dump line are left).
  bool oversized = false;
  size_t bytes = 0;  // what the lane counts against its byte bound

  // Set by the preparing thread.
  std::shared_ptr<const LibraryRead> library;
  CountOutcome outcome{CountOutcome::kStored, DropReason::kNone};  // kStored: counting
  std::string refusedName;                               // a library name that is no database name
  std::string collection;
  db::CountTicket ticket;
};

}  // namespace bus
