// The history index's live side: appends after the store wrote, the marks
// taken away, and the lease keeper.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "comm/time.h"
#include "db/history_chunk.h"
#include "db/history_index.h"
#include "db/history_index_detail.h"
#include "db/history_prefixes.h"

namespace db {

using namespace history_detail;

void HistoryIndex::MarkDirty(const std::string& db) {
  appendsFailed_.fetch_add(1);
  std::lock_guard lock(mu_);
  dirty_.insert(db);
  repairGen_.erase(db);
  written_.insert(db);
}

void HistoryIndex::TakeAway(const std::string& db) {
  std::lock_guard lock(mu_);
  dirty_.insert(db);
  repairGen_.erase(db);
  written_.insert(db);
}

void HistoryIndex::Stored(const std::string& db, const std::vector<model::AssetCount>& snapshots,
                          const std::vector<std::string>& ids, size_t stored, bool failed) {
  if (stored == 0 && !failed) return;
  if (failed || writerDown_.load()) {
    MarkDirty(db);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (dirty_.count(db)) return;  // taken away already; the keeper resets it
    written_.insert(db);
  }
  Groups groups;
  int64_t oldest = kMaxMillis;
  std::string idText;
  for (size_t i = 0; i < stored && i < snapshots.size(); ++i) {
    if (i < ids.size() && ids[i].size() == 24) idText += ids[i];
    const int64_t ms = snapshots[i].CreateTime.TruncateToMillis().UnixMillis();
    if (ms < kMinMillis || ms > kMaxMillis) {
      MarkDirty(db);
      return;
    }
    oldest = std::min(oldest, ms);
    groups.Add(snapshots[i].DefId, ms, snapshots[i].Count);
  }
  const std::string base = Base(db);
  std::vector<std::string> args{base, std::to_string(settings_.RetentionDays * 86400000), std::move(idText)};
  for (Group& g : groups.All()) {
    args.push_back(std::to_string(g.hour));
    args.push_back(std::move(g.def));
    args.push_back(std::move(g.blob));
    args.push_back(std::to_string(g.lo));
    args.push_back(std::to_string(g.hi));
  }
  auto [r, err] = Eval(writer_, append_, {base + ":m"}, std::move(args));
  if (err || r.elements.size() < 2) {
    writerDown_ = true;
    MarkDirty(db);
    return;
  }
  bytes_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(r.elements[0].integer, 0)));
  if (r.elements.size() == 3 && r.elements[2].integer == 3) {
    // The script found the generation disagreeing with its census and took it away.
    repairs_.fetch_add(1);
    Backfill(db);
    return;
  }
  // A backfill reads the record after waiting out this grace: a snapshot
  // that took longer from being made to here may fall between the two.
  const int64_t late = comm::Time::Now().TruncateToMillis().UnixMillis() - oldest;
  if (r.elements.size() == 3 && late > Grace()) MarkDirty(db);
}

bool HistoryIndex::Reset(const std::string& db, const std::string& gen) {
  const std::string base = Base(db);
  auto [r, err] = Eval(writer_, reset_, {base + ":m"}, {base, "off", "", gen});
  return !err;
}

void HistoryIndex::Repair(const std::string& db, const std::string& gen) {
  repairs_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (dirty_.insert(db).second && !gen.empty()) repairGen_[db] = gen;
  if (gen.empty()) repairGen_.erase(db);
  written_.insert(db);
}

void HistoryIndex::KeepLeaseOnce() {
  auto [runId, err] = writer_.RunId();
  if (err) {
    writerDown_ = true;
    return;
  }
  std::vector<std::string> dirty;
  {
    std::lock_guard lock(mu_);
    // Another Redis, or the same one restarted: whatever went to the old
    // one may be lost.
    if (!runId_.empty() && runId != runId_) {
      dirty_.insert(written_.begin(), written_.end());
      repairGen_.clear();  // whatever generation each holds now goes
    }
    runId_ = runId;
    dirty.assign(dirty_.begin(), dirty_.end());
    writerDown_ = false;
  }
  // Each library stays out of this instance's reads until its mark is gone;
  // a backfill that begins after that reads whatever failed here meanwhile.
  bool repaired = true;
  for (const auto& db : dirty) {
    std::string gen;
    {
      std::lock_guard lock(mu_);
      if (auto it = repairGen_.find(db); it != repairGen_.end()) gen = it->second;
    }
    if (Reset(db, gen)) {
      {
        std::lock_guard lock(mu_);
        dirty_.erase(db);
        repairGen_.erase(db);
      }
      Backfill(db);
    } else {
      repaired = false;
      writerDown_ = true;
    }
  }
  if (!repaired) return;
  {
    std::lock_guard lock(mu_);
    if (!dirty_.empty()) return;
  }
  if (!settings_.Record.empty())
    (void)SeeOtherPrefixes(writer_, settings_.Record, settings_.KeyPrefix, writersKey_, epochKey_, settings_.LeaseMs);
  (void)Eval(writer_, renew_, {writersKey_}, {instance_, std::to_string(settings_.LeaseMs)});
  auto [forgot, forgetErr] =
      Eval(writer_, forget_, {writersKey_, epochKey_}, {std::to_string(settings_.ForgetSeconds * 1000)});
  if (!forgetErr && forgot.kind == comm::RedisReply::Kind::Integer && forgot.integer == -1) repairs_.fetch_add(1);
}

void HistoryIndex::KeeperLoop() {
  const auto period = std::chrono::milliseconds(std::max<int64_t>(settings_.LeaseMs / 3, 100));
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, period, [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    KeepLeaseOnce();
    lock.lock();
  }
}

}  // namespace db
