// What the client of a partition run saw, what the store holds afterwards,
// and the check of the durable intake's promise against them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A definition of the run: (library index, definition index).
using DefKey = std::pair<int, int>;

struct PublishRecord {
  DefKey def;
  std::string id;            // the message id of the publish
  int64_t published_ms = 0;  // wall clock before the first attempt
  bool acked = false;        // the stream acknowledged one of the attempts
};

struct StoredSnapshot {
  int64_t count = 0;
  int64_t millis = 0;  // createTime
};

struct Observed {
  std::map<DefKey, std::vector<StoredSnapshot>> snapshots;
  std::map<DefKey, int64_t> counts;  // each definition's collection at the end
  int64_t redeliveries = 0;          // deliveries past the first of each event
  // Events the stream holds as more than one message (each delivered as an
  // event of its own), in spite of their message id.
  int64_t stream_duplicates = 0;
};

// One delivery an instance printed: the definition it stored a snapshot of,
// the message's stream sequence and its delivery count.
struct PrintedDelivery {
  std::string def;
  uint64_t stream_seq = 0;
  int64_t delivered = 0;
};
// The deliveries in an instance's standard output ("meta NumDelivered",
// "meta Sequence.Consumer ... Sequence.Stream", then the snapshot's DefId).
std::vector<PrintedDelivery> ParseDeliveries(const std::string& out);
// Over the printed deliveries of all instances: those past the first of a
// stream message (printed again, or with a delivery count above one), and
// the stream messages beyond one per definition.
int64_t PrintedRedeliveries(const std::vector<PrintedDelivery>& all);
int64_t StreamDuplicates(const std::vector<PrintedDelivery>& all);

struct Verdict {
  std::vector<std::string> broken;  // one line per broken promise
  size_t published = 0, acked = 0, reflected = 0;
  size_t unacked = 0, unacked_reflected = 0;
  size_t lost_acked = 0, extra_snapshots = 0;
  int64_t redeliveries = 0, stream_duplicates = 0;
  bool Ok() const { return broken.empty(); }
  // "published 412, acknowledged 398, ..." on one line.
  std::string Summary() const;
};

// Every acknowledged event has a snapshot of its definition stored at or
// after its publish; the newest snapshot of every definition that has an
// acknowledged event or a snapshot equals its collection's count; the
// snapshots past one per event are no more than the redeliveries and the
// stream's duplicates. Events
// never acknowledged are counted, not judged.
Verdict CheckHistory(const std::vector<PublishRecord>& history, const Observed& seen);
