// The durable intake under network faults: three instances on a three-node
// cluster, each on a host of its own, while a client publishes events with
// acknowledgements and a seeded schedule cuts links, splits the cluster,
// kills and pauses instances and nodes. Afterwards the history the client
// recorded is checked against what the store holds.
//
// VORL_PARTITION_SEED and VORL_PARTITION_FAULTS replace the fixed seed and
// the number of faults (a failed run prints its seed for a replay);
// VORL_PARTITION_LOGS=DIR keeps the logs of a failed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/e2e/partition/partition_cluster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kAckWait{4};
constexpr auto kPace = 100ms;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Publishes one event a kPace onto its own definition, recording each.
class Publisher {
 public:
  Publisher(PartitionCluster& cluster, const std::vector<std::string>& library_ids)
      : cluster_(cluster), ids_(library_ids), thread_([this] { Loop(); }) {}
  ~Publisher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<PublishRecord>& History() const { return history_; }
  const std::string& Failure() const { return failure_; }

 private:
  void Loop() {
    const int capacity = static_cast<int>(ids_.size()) * kDefsPerLibrary;
    try {
      for (int i = 0; !stop_ && i < capacity; ++i) {
        auto next = Clock::now() + kPace;
        PublishRecord r{{i / kDefsPerLibrary, i % kDefsPerLibrary}, "e" + std::to_string(i)};
        cluster_.Db().AddItem(r.def);
        r.published_ms = NowMillis();
        r.acked = cluster_.Js().Publish("asset.added", EventJson(r.def, ids_[r.def.first]), r.id, 3);
        history_.push_back(r);
        std::this_thread::sleep_until(next);
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  PartitionCluster& cluster_;
  std::vector<std::string> ids_;
  std::vector<PublishRecord> history_;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With VORL_PARTITION_LOGS=DIR, the programs' logs of a failed run are
// copied there.
void KeepLogs(const PartitionCluster& cluster) {
  const char* to = std::getenv("VORL_PARTITION_LOGS");
  if (!to || !*to) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(cluster.Dir(), ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    const fs::path dest = fs::path(to) / fs::relative(e.path(), cluster.Dir());
    fs::create_directories(dest.parent_path(), ec);
    fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing, ec);
  }
  std::printf("partition logs kept in %s\n", to);
}

bool HandledDef(const std::string& out, const std::string& def) {
  return out.find("DefId:\"" + def + "\"") != std::string::npos ||
         out.find("DefId: \"" + def + "\"") != std::string::npos;
}

TEST(Partition, EveryAcknowledgedEventIsReflectedThroughFaults) {
  const uint64_t seed = EnvNumber("VORL_PARTITION_SEED", 20261221);
  const int faults = static_cast<int>(EnvNumber("VORL_PARTITION_FAULTS", 8));
  const auto schedule = DrawSchedule(seed, faults, kAckWait);
  const std::string replay = "seed " + std::to_string(seed) + " (VORL_PARTITION_SEED=" + std::to_string(seed) +
                             " VORL_PARTITION_FAULTS=" + std::to_string(faults) + "), schedule:\n" +
                             Describe(schedule);
  std::printf("partition run: %s", replay.c_str());
  std::fflush(stdout);

  std::chrono::milliseconds span{0};
  for (const auto& f : schedule) span += f.gap + f.duration;
  // Room for one event a kPace over the schedule, and the probe library.
  const int libraries = static_cast<int>((span / kPace) / kDefsPerLibrary) + 2;

  PartitionCluster cluster(kAckWait);
  auto ids = cluster.Db().Seed("pcentral", libraries + 1);
  const int probe_library = libraries;
  const std::string probe_id = ids.back();
  ids.pop_back();

  Publisher publisher(cluster, ids);
  std::this_thread::sleep_for(1s);
  std::string exited;
  for (size_t i = 0; i < schedule.size() && exited.empty(); ++i) {
    const auto& f = schedule[i];
    std::this_thread::sleep_for(f.gap);
    std::printf("partition fault %zu: %s\n", i + 1, Describe(f).c_str());
    std::fflush(stdout);
    cluster.Apply(f);
    std::this_thread::sleep_for(f.duration);
    cluster.Heal(f);
    for (int k = 0; k < 3; ++k)
      if (!cluster.Instance(k).Running()) exited += " s" + std::to_string(k + 1);
  }
  std::this_thread::sleep_for(1s);
  publisher.Stop();
  cluster.HealAll();
  ASSERT_EQ(publisher.Failure(), "") << replay;
  if (!exited.empty()) KeepLogs(cluster);
  ASSERT_EQ(exited, "") << "instances ended by themselves:" << exited << "\n" << replay << cluster.LogTails(4000);
  const auto& history = publisher.History();

  // Quiet: every acknowledged event stored and nothing left to deliver or
  // to acknowledge (for at most 90 s), then an ack wait more for
  // deliveries still on their way.
  auto settled = [&] {
    auto seen = cluster.Db().Snapshots(libraries);
    bool all = true;
    for (const auto& e : history) {
      if (!e.acked) continue;
      bool found = false;
      if (auto it = seen.find(e.def); it != seen.end())
        for (const auto& s : it->second) found = found || s.millis >= e.published_ms;
      all = all && found;
    }
    auto c = cluster.Js().Consumer();
    return all && c.read && c.pending == 0 && c.ack_pending == 0;
  };
  for (auto deadline = Clock::now() + 90s; Clock::now() < deadline && !settled();)
    std::this_thread::sleep_for(500ms);
  std::this_thread::sleep_for(kAckWait + 1s);

  // Every instance takes events again without a restart: probes, one at a
  // time (each instance pulls one event per request), until each has one.
  std::vector<bool> took(3, false);
  for (int k = 0; k < kDefsPerLibrary && !(took[0] && took[1] && took[2]); ++k) {
    const DefKey def{probe_library, k};
    cluster.Db().AddItem(def);
    ASSERT_TRUE(cluster.Js().Publish("asset.added", EventJson(def, probe_id), "p" + std::to_string(k), 5))
        << "a probe after healing was not acknowledged\n" << replay;
    int by = -1;
    for (auto deadline = Clock::now() + 3 * kAckWait; by < 0 && Clock::now() < deadline;) {
      for (int i = 0; i < 3 && by < 0; ++i)
        if (HandledDef(cluster.Instance(i).Log(), DefId(def))) by = i;
      if (by < 0) std::this_thread::sleep_for(100ms);
    }
    if (by >= 0) took[by] = true;
  }
  if (!(took[0] && took[1] && took[2])) KeepLogs(cluster);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(took[i]) << "instance s" << i + 1 << " took no event after the faults healed\n"
                         << replay << cluster.LogTails(3000);

  Observed seen;
  seen.snapshots = cluster.Db().Snapshots(libraries);
  for (const auto& [def, list] : seen.snapshots) seen.counts[def] = cluster.Db().Count(def);
  for (const auto& e : history) seen.counts[e.def] = cluster.Db().Count(e.def);
  const auto c = cluster.Js().Consumer();
  ASSERT_TRUE(c.read) << "the consumer's state could not be read\n" << replay;
  // The stream's count of deliveries past the first of each message, or
  // the instances' printed ones where that is more: a killed instance's
  // last lines may die with it, and a consumer's counters are restored by
  // the server after a leader change.
  std::vector<PrintedDelivery> printed;
  for (int i = 0; i < 3; ++i) {
    auto some = ParseDeliveries(cluster.Instance(i).Log());
    printed.insert(printed.end(), some.begin(), some.end());
  }
  const int64_t counted = c.delivered - static_cast<int64_t>(c.last_seq), seen_again = PrintedRedeliveries(printed);
  seen.redeliveries = std::max(counted, seen_again);
  // More printed than counted: messages delivered again without the
  // stream counting it (a stale consumer leader of a minority, say).
  std::printf("partition redeliveries: counted by the stream %" PRId64 ", printed by the instances %" PRId64 "\n",
              counted, seen_again);
  seen.stream_duplicates = StreamDuplicates(printed);
  const Verdict v = CheckHistory(history, seen);
  std::printf("partition result: faults %d, %s\n", faults, v.Summary().c_str());
  std::fflush(stdout);
  if (!v.Ok()) {
    std::string lines;
    for (size_t i = 0; i < v.broken.size() && i < 40; ++i) lines += "  " + v.broken[i] + "\n";
    KeepLogs(cluster);
    ADD_FAILURE() << "the durable intake broke its promise (" << v.broken.size() << " times):\n"
                  << lines << v.Summary() << "\n" << replay;
  }
}

}  // namespace
