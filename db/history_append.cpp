// The history index's live side: appends after the store wrote, the marks
// taken away, and the lease keeper.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "comm/time.h"
#include "db/history_chunk.h"
#include "db/history_index.h"
#include "db/history_prefixes.h"

namespace db {

void HistoryIndex::MarkDirty(const std::string& db) {
  appendsFailed_.fetch_add(1);
  std::lock_guard lock(mu_);
  dirty_.insert(db);
  repairGen_.erase(db);
}

void HistoryIndex::TakeAway(const std::string& db) {
  std::lock_guard lock(mu_);
  dirty_.insert(db);
  repairGen_.erase(db);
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
  std::vector<std::string> args{base, std::to_string(RetentionMs()), std::move(idText),
                                instance_};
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
  // A generation cut by time (an older build's backfill): this append
  // cannot say which records that backfill reads.
  if (r.elements.size() == 3 && r.elements[2].integer == 2) return MarkDirty(db);
  if (r.elements.size() == 6) {
    int64_t n = 0, gen = 0;
    if (!ToInt(r.elements[3], n) || !ToInt(r.elements[4], gen)) return MarkDirty(db);
    const std::string& gid = r.elements[5].str;
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      Appended& a = appended_[db];
      const bool same = a.gid == gid && a.gen == gen;
      lost = same && n <= a.count;
      a.count = same ? std::max(a.count, n) : n;
      a.gen = gen;
      a.gid = gid;
    }
    if (lost) return MarkDirty(db);
  }
  // A backfill trusts its ids of live appends once this grace has passed
  // since its generation began: an append that took longer from the
  // snapshot's making (this instance's own clock) to here may be missed.
  const int64_t late = comm::Time::Now().TruncateToMillis().UnixMillis() - oldest;
  if (r.elements.size() >= 3 && late > Grace()) MarkDirty(db);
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
}

void HistoryIndex::KeepLeaseOnce() {
  auto [runId, err] = writer_.RunId();
  if (err) {
    writerDown_ = true;
    return;
  }
  std::map<std::string, Appended> appended;
  {
    std::lock_guard lock(mu_);
    if (!runId_.empty() && runId != runId_) appended = appended_;
  }
  // Another Redis, or the same one restarted: what went to the old one may
  // be lost. A library keeps its mark where this instance's count of its
  // appends reached the new one whole.
  std::vector<std::string> lost = LostAppends(appended);
  std::vector<std::string> dirty;
  {
    std::lock_guard lock(mu_);
    if (lost.size() == 1 && lost[0].empty()) return;  // not asked: Redis did not answer
    for (const std::string& db : lost) {
      dirty_.insert(db);
      repairGen_.erase(db);  // whatever generation it holds now goes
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

std::vector<std::string> HistoryIndex::LostAppends(const std::map<std::string, Appended>& appended) {
  std::vector<std::string> lost;
  std::vector<const std::pair<const std::string, Appended>*> asked;
  std::vector<std::vector<std::string>> cmds;
  auto ask = [&]() -> bool {
    if (cmds.empty()) return true;
    auto got = writer_.Pipeline(cmds);
    if (got.err || got.value.size() != cmds.size()) return false;
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto& m = got.value[i].value.elements;
      const Appended& had = asked[i]->second;
      int64_t gen = 0, n = 0;
      const bool hasGen = !got.value[i].err && m.size() == 3 && ToInt(m[0], gen);
      if (!hasGen || !ToInt(m[1], n)) n = 0;
      const bool same = hasGen && m[2].str == had.gid && gen == had.gen;
      // A newer generation holds nothing of this instance's.
      const bool whole = same ? n >= had.count : hasGen && gen > had.gen;
      if (!whole) lost.push_back(asked[i]->first);
    }
    asked.clear();
    cmds.clear();
    return true;
  };
  for (const auto& entry : appended) {
    asked.push_back(&entry);
    cmds.push_back({"HMGET", Base(entry.first) + ":m", "gen", "w:" + instance_, "gid"});
    if (cmds.size() == 1000 && !ask()) return {""};
  }
  if (!ask()) return {""};
  return lost;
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
