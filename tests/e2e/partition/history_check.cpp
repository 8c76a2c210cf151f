/*
 * Judges a run by matching what was published with the snapshots found afterwards. ParseDeliveries
 * turns printed output into deliveries, and PrintedRedeliveries and StreamDuplicates count in them
 * the two things that CheckHistory accepts as reasons for extra snapshots. CheckHistory goes over
 * the events, then the snapshots, then the definitions that either of them marked for judging, and
 * puts each failure in the verdict as a line of text.
 */
#include "tests/e2e/partition/history_check.h"

#include <algorithm>
#include <regex>
#include <set>

namespace {

std::string Name(const DefKey& d) { return "l" + std::to_string(d.first) + "/d" + std::to_string(d.second); }

}  // namespace

std::string Verdict::Summary() const {
  return "published " + std::to_string(published) + ", acknowledged " + std::to_string(acked) + ", reflected " +
         std::to_string(reflected) + " (" + std::to_string(unacked_reflected) + " of the " + std::to_string(unacked) +
         " unacknowledged), lost acknowledged " + std::to_string(lost_acked) + ", redeliveries " +
         std::to_string(redeliveries) + ", stream duplicates " + std::to_string(stream_duplicates) +
         ", extra snapshots " + std::to_string(extra_snapshots);
}

Verdict CheckHistory(const std::vector<PublishRecord>& history, const Observed& seen) {
  Verdict v;
  v.redeliveries = seen.redeliveries;
  v.stream_duplicates = seen.stream_duplicates;
  // Unacknowledged events count here too, since the stream may have stored one whose
  // acknowledgement was lost.
  std::map<DefKey, size_t> events;
  std::set<DefKey> judged;
  for (const auto& e : history) {
    ++v.published;
    ++events[e.def];
    // One snapshot can cover several events of its definition, and one from the same millisecond
    // as the publish is enough.
    bool reflected = false;
    if (auto it = seen.snapshots.find(e.def); it != seen.snapshots.end())
      for (const auto& s : it->second) reflected = reflected || s.millis >= e.published_ms;
    if (reflected) ++v.reflected;
    if (e.acked) {
      ++v.acked;
      judged.insert(e.def);
      if (!reflected) {
        ++v.lost_acked;
        v.broken.push_back("acknowledged event " + e.id + " (" + Name(e.def) + ", published at " +
                           std::to_string(e.published_ms) + " ms) has no snapshot stored after its publish");
      }
    } else {
      ++v.unacked;
      if (reflected) ++v.unacked_reflected;
    }
  }
  for (const auto& [def, list] : seen.snapshots) {
    if (list.empty()) continue;
    judged.insert(def);
    const size_t n = events.count(def) ? events.at(def) : 0;
    // The excess is taken per definition, so a missing snapshot of one does not hide an extra one
    // of another.
    if (list.size() > n) v.extra_snapshots += list.size() - n;
  }
  for (const auto& def : judged) {
    // Among snapshots of the same millisecond the higher count wins, as the time cannot order
    // them.
    const StoredSnapshot* newest = nullptr;
    if (auto it = seen.snapshots.find(def); it != seen.snapshots.end())
      for (const auto& s : it->second)
        if (!newest || s.millis > newest->millis || (s.millis == newest->millis && s.count > newest->count))
          newest = &s;
    auto c = seen.counts.find(def);
    const int64_t want = c == seen.counts.end() ? 0 : c->second;
    // A definition without any snapshot is passed over: its acknowledged events were already
    // reported as lost.
    if (newest && newest->count != want)
      v.broken.push_back("the newest snapshot of " + Name(def) + " counts " + std::to_string(newest->count) +
                         ", its collection holds " + std::to_string(want));
  }
  if (static_cast<int64_t>(v.extra_snapshots) > v.redeliveries + v.stream_duplicates)
    v.broken.push_back(std::to_string(v.extra_snapshots) + " snapshots beyond one per event, but only " +
                       std::to_string(v.redeliveries) + " redeliveries and " + std::to_string(v.stream_duplicates) +
                       " stream duplicates");
  return v;
}

std::vector<PrintedDelivery> ParseDeliveries(const std::string& out) {
  // Each match fills one of three groups: the delivery count, the stream sequence or a definition
  // id.
  static const std::regex line(
      R"re(meta NumDelivered (\d+) |meta Sequence\.Consumer \d+ Sequence\.Stream +(\d+)|DefId:"([^"]*)")re");
  std::vector<PrintedDelivery> all;
  PrintedDelivery current;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    if (m[1].matched) {
      // A new header drops a delivery that never reached its snapshot.
      current = {};
      current.delivered = std::stoll(m[1]);
    } else if (m[2].matched) {
      current.stream_seq = std::stoull(m[2]);
    } else if (current.delivered > 0) {
      // The id closes the delivery; after the reset, further ids are skipped until the next
      // header.
      current.def = m[3];
      all.push_back(current);
      current = {};
    }
  }
  return all;
}

int64_t PrintedRedeliveries(const std::vector<PrintedDelivery>& all) {
  // Per stream message: the deliveries printed past the first, or its
  // highest delivery count less one where that is more (the lines of a
  // killed instance may be missing).
  std::map<uint64_t, std::pair<int64_t, int64_t>> per;  // seq -> printed, highest count
  for (const auto& d : all) {
    auto& [printed, highest] = per[d.stream_seq];
    ++printed;
    highest = std::max(highest, d.delivered);
  }
  int64_t n = 0;
  // Printed once with a highest count of 3 gives 2; printed twice with a highest count of 1 gives
  // 1.
  for (const auto& [seq, p] : per) n += std::max(p.first, p.second) - 1;
  return n;
}

int64_t StreamDuplicates(const std::vector<PrintedDelivery>& all) {
  std::map<std::string, std::set<uint64_t>> seqs;
  for (const auto& d : all) seqs[d.def].insert(d.stream_seq);
  int64_t n = 0;
  for (const auto& [def, s] : seqs) n += static_cast<int64_t>(s.size()) - 1;
  return n;
}
