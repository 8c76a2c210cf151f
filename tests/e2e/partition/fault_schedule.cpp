/*
 * Turns a seed into a list of faults and renders faults as text. DrawSchedule shuffles the kinds,
 * then draws every field of a fault from the same generator, so the order of the draws is part of
 * what a seed means. Describe prints the one-based index that the kind uses, and its list form
 * numbers the lines.
 */
#include "tests/e2e/partition/fault_schedule.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// Fixed arithmetic on the engine's output (the standard distributions differ
// between libraries), so a seed gives the same schedule everywhere.
int64_t Pick(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  // Both ends are included: lo 2000 and hi 7000 give a remainder of 0 to 5000. hi must not be
  // below lo.
  return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

const char* KindName(FaultKind k) {
  switch (k) {
    case FaultKind::kIsolateNode: return "isolate node";
    case FaultKind::kIsolateInstance: return "isolate instance";
    case FaultKind::kCutStore: return "cut the store from instance";
    case FaultKind::kSplit: return "split";
    case FaultKind::kKillInstance: return "kill instance";
    case FaultKind::kPauseInstance: return "pause instance";
    case FaultKind::kKillNode: return "kill node";
    case FaultKind::kPauseNode: return "pause node";
  }
  return "?";
}

}  // namespace

std::vector<Fault> DrawSchedule(uint64_t seed, int count, std::chrono::seconds ack_wait) {
  std::mt19937_64 rng(seed);
  std::vector<int> kinds(kFaultKinds);
  for (int i = 0; i < kFaultKinds; ++i) kinds[i] = i;
  // Swapping each place with one at or below it keeps every kind exactly once.
  for (int i = kFaultKinds - 1; i > 0; --i) std::swap(kinds[i], kinds[Pick(rng, 0, i)]);
  // An ack_wait of 4 s gives 4000 + 3000 = 7000 ms.
  const int64_t longest = std::chrono::milliseconds(ack_wait).count() + 3000;
  std::vector<Fault> out;
  for (int i = 0; i < count; ++i) {
    Fault f{static_cast<FaultKind>(i < kFaultKinds ? kinds[i] : Pick(rng, 0, kFaultKinds - 1))};
    // Node and instance are drawn even for kinds that ignore them, so these draws do not depend on
    // the kind.
    f.node = static_cast<int>(Pick(rng, 0, 2));
    f.instance = static_cast<int>(Pick(rng, 0, 2));
    f.duration = std::chrono::milliseconds(Pick(rng, 2000, longest));
    f.gap = std::chrono::milliseconds(Pick(rng, 1000, 3000));
    out.push_back(f);
  }
  return out;
}

std::string Describe(const Fault& f) {
  std::string what = KindName(f.kind);
  switch (f.kind) {
    case FaultKind::kIsolateNode:
    case FaultKind::kKillNode:
    case FaultKind::kPauseNode: what += " " + std::to_string(f.node + 1); break;
    case FaultKind::kSplit:
      what += " node " + std::to_string(f.node + 1) + " + instance " + std::to_string(f.instance + 1);
      break;
    default: what += " " + std::to_string(f.instance + 1); break;
  }
  char times[64];
  std::snprintf(times, sizeof times, " for %.1f s (after %.1f s)", f.duration.count() / 1000.0, f.gap.count() / 1000.0);
  return what + times;
}

std::string Describe(const std::vector<Fault>& schedule) {
  std::string out;
  for (size_t i = 0; i < schedule.size(); ++i) out += "  " + std::to_string(i + 1) + ". " + Describe(schedule[i]) + "\n";
  return out;
}
