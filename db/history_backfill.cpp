// The history index's backfill: rounds of libraries read from the record
// into a new generation of chunks, under a lock per library.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "comm/output.h"
#include "comm/time.h"
#include "db/history_chunk.h"
#include "db/history_index.h"
#include "db/history_index_detail.h"
#include "db/snapshot_row.h"
#include "db/store.h"

namespace db {

using namespace history_detail;

void HistoryIndex::Backfill(const std::string& db) { Backfill(std::vector<std::string>{db}); }

void HistoryIndex::Backfill(const std::vector<std::string>& dbs) {
  // Queued together, under one lock, so that the worker takes them as one
  // round.
  {
    std::lock_guard lock(mu_);
    for (const auto& db : dbs) {
      if (stopping_ || queue_.size() >= 100000) break;
      if (!queued_.insert(db).second) continue;
      queue_.push_back(db);
    }
  }
  wake_.notify_all();
}

void HistoryIndex::BackfillEveryLibrary() {
  if (!store_) return;
  auto [names, err] = store_->LibraryNames();
  if (!err) Backfill(names);
}

bool HistoryIndex::BackfillPending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || !filling_.empty() || !later_.empty();
}

// A library's backfill. The libraries queued together make a round: each
// takes its lock and its cut, then the round waits out the appends' grace
// once, reads each library in turn, waits once more if a read saw
// snapshots made after a cut, and sets each mark.
struct HistoryIndex::Fill {
  enum class State { Running, Done, Locked, Retry, Failed };
  struct Candidate {
    std::string id, def;
    int64_t ms, count;
  };
  std::string db, base, meta, lockKey, genText;
  State state = State::Running;
  bool recheck = false;  // found locked before: done if its mark is there now
  bool counted = false;  // in running_
  bool lost = false;     // the lock went
  int64_t cut = 0, from = 0;
  int64_t laterMs = 0;        // Locked: when to try again
  int64_t backoffMs = 10000;  // Failed: how long it is not tried again
  uint64_t written = 0;
  Groups groups;
  std::vector<Candidate> candidates;
  std::chrono::steady_clock::time_point began;
};

void HistoryIndex::BackfillLoop() {
  constexpr size_t kRoundMax = 64;
  std::map<std::string, int64_t> refused;  // library -> steady ms until which it is not retried
  std::map<std::string, int> superseded;   // library -> attempts that a newer generation ended
  std::set<std::string> recheck;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const int64_t now = SteadyMs();
    int64_t next = INT64_MAX;
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->second <= now) {
        queue_.push_back(it->first);
        recheck.insert(it->first);
        it = later_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    if (queue_.empty()) {
      if (next == INT64_MAX)
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      else
        wake_.wait_for(lock, std::chrono::milliseconds(next - now));
      continue;
    }
    std::vector<Fill> round;
    while (!queue_.empty() && round.size() < kRoundMax) {
      std::string db = std::move(queue_.front());
      queue_.pop_front();
      auto found = refused.find(db);
      if (found != refused.end() && now < found->second) {
        queued_.erase(db);
        continue;
      }
      Fill& f = round.emplace_back();
      f.db = db;
      f.recheck = recheck.erase(db) > 0;
      filling_.push_back(std::move(db));
    }
    lock.unlock();
    RunRound(round);
    lock.lock();
    filling_.clear();
    for (Fill& f : round) {
      if (f.state == Fill::State::Locked) {
        later_[f.db] = SteadyMs() + f.laterMs;  // stays queued
        continue;
      }
      if (f.state == Fill::State::Retry && ++superseded[f.db] < 3) {
        queue_.push_front(f.db);
        continue;
      }
      superseded.erase(f.db);
      if (f.state != Fill::State::Done) refused[f.db] = SteadyMs() + f.backoffMs;
      queued_.erase(f.db);
    }
  }
}

void HistoryIndex::RunRound(std::vector<Fill>& round) {
  auto any = [&](const std::function<bool(const Fill&)>& pred) {
    return std::any_of(round.begin(), round.end(),
                       [&](const Fill& f) { return f.state == Fill::State::Running && pred(f); });
  };
  auto settle = [&] {
    for (Fill& f : round)
      if (f.state == Fill::State::Running && f.lost) StopFill(f, comm::Error("lock lost"));
  };
  auto stopAll = [&] {
    for (Fill& f : round)
      if (f.state == Fill::State::Running) StopFill(f, comm::Error("stopping"));
  };
  for (Fill& f : round) BeginFill(f);
  if (!any([](const Fill&) { return true; })) return;
  // Snapshots made before a cut reach the record within the appends' grace
  // (else their writer takes the mark away); wait that long, and a lease
  // more for clocks that differ, before reading the record.
  if (!Sleep(Grace() + settings_.LeaseMs, round)) return stopAll();
  settle();
  for (Fill& f : round) {
    if (f.state != Fill::State::Running) continue;
    ReadFill(f, round);
    settle();
  }
  // Live appends of snapshots a read saw land within the grace.
  if (any([](const Fill& f) { return !f.candidates.empty(); }) && !Sleep(Grace() + settings_.LeaseMs, round))
    return stopAll();
  settle();
  for (Fill& f : round)
    if (f.state == Fill::State::Running) FinishFill(f);
}

void HistoryIndex::BeginFill(Fill& f) {
  f.base = Base(f.db);
  f.meta = f.base + ":m";
  f.lockKey = f.base + ":lock";
  f.state = Fill::State::Failed;
  if (!store_ || CheckLibraryName(f.db)) return;
  if (f.recheck) {
    // The instance that held the lock may have finished meanwhile.
    auto replies = filler_.Pipeline({{"GET", epochKey_}, {"HMGET", f.meta, "since", "epoch"}});
    if (!replies.err && replies.value.size() == 2 && !replies.value[0].err && !replies.value[1].err) {
      const comm::RedisReply& e = replies.value[0].value;
      const auto& m = replies.value[1].value.elements;
      const std::string epoch = e.kind == comm::RedisReply::Kind::String ? e.str : "0";
      if (m.size() == 2 && m[0].kind == comm::RedisReply::Kind::String &&
          m[1].kind == comm::RedisReply::Kind::String && m[1].str == epoch) {
        f.state = Fill::State::Done;
        return;
      }
    }
  }
  auto [got, lockErr] = filler_.Command({"SET", f.lockKey, instance_, "NX", "PX", std::to_string(kLockMs)});
  if (lockErr) return;
  if (got.kind == comm::RedisReply::Kind::Nil) {
    // Another instance has it: tried again when it would have expired, or
    // sooner, until it is done here or there.
    auto [ttl, ttlErr] = filler_.Command({"PTTL", f.lockKey});
    f.laterMs = std::clamp<int64_t>(!ttlErr && ttl.kind == comm::RedisReply::Kind::Integer ? ttl.integer + 10 : 0,
                                    100, std::max<int64_t>(1000, settings_.LeaseMs));
    f.state = Fill::State::Locked;
    return;
  }
  auto release = [&] { (void)Eval(filler_, touchLock_, {f.lockKey}, {instance_, "0"}); };
  auto [epochReply, epochErr] = filler_.Command({"GET", epochKey_});
  if (epochErr) return release();
  const std::string epoch = epochReply.kind == comm::RedisReply::Kind::String ? epochReply.str : "0";
  auto [begun, beginErr] = Eval(filler_, reset_, {f.meta}, {f.base, "fill", epoch});
  int64_t gen = 0;
  if (beginErr || begun.elements.size() != 2 || !ToInt(begun.elements[0], gen) || !ToInt(begun.elements[1], f.cut))
    return release();
  f.genText = std::to_string(gen);
  f.state = Fill::State::Running;
  f.counted = true;
  running_.fetch_add(1);
  f.began = std::chrono::steady_clock::now();
  f.from = settings_.RetentionDays > 0
               ? (ChunkHour(f.cut - settings_.RetentionDays * 86400000) + 1) * kChunkMillis
               : kMinMillis;
  Print("history index backfill of " + comm::QuoteString(f.db) + " started");
}

void HistoryIndex::StopFill(Fill& f, const comm::Error& err) {
  Print("history index backfill of " + comm::QuoteString(f.db) + " stopped: " + err.Message());
  if (f.state != Fill::State::Retry) {
    // A backfill that does not finish leaves an empty generation behind, so
    // that nothing keeps collecting ids for it.
    (void)Eval(filler_, reset_, {f.meta}, {f.base, "off", "", f.genText});
    f.state = Fill::State::Failed;
  }
  // else a newer generation is someone's: begin again
  (void)Eval(filler_, touchLock_, {f.lockKey}, {instance_, "0"});
  f.candidates = {};
  f.groups.Clear();
  if (f.counted) running_.fetch_sub(1);
  f.counted = false;
}

void HistoryIndex::TouchLocks(std::vector<Fill>& round) {
  for (Fill& f : round) {
    if (f.state != Fill::State::Running || f.lost) continue;
    auto [touched, err] = Eval(filler_, touchLock_, {f.lockKey}, {instance_, std::to_string(kLockMs)});
    if (err || touched.integer != 1) f.lost = true;
  }
}

bool HistoryIndex::Sleep(int64_t ms, std::vector<Fill>& round) {
  const int64_t until = SteadyMs() + ms;
  std::unique_lock lock(mu_);
  while (!stopping_ && SteadyMs() < until) {
    wake_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(1000, until - SteadyMs() + 1)));
    if (stopping_) break;
    lock.unlock();
    TouchLocks(round);
    lock.lock();
  }
  return !stopping_;
}

void HistoryIndex::Print(const std::string& line) const {
  if (settings_.PrintProgress) comm::Println(line);
}

comm::Error HistoryIndex::FlushFill(Fill& f) {
  if (f.groups.Records() == 0) return {};
  std::vector<std::string> args{f.base, std::to_string(settings_.RetentionDays * 86400000), f.genText, instance_,
                                std::to_string(kLockMs)};
  for (Group& g : f.groups.All()) {
    args.push_back(std::to_string(g.hour));
    args.push_back(std::move(g.def));
    args.push_back(std::move(g.blob));
  }
  const size_t n = f.groups.Records();
  f.groups.Clear();
  auto [r, err] = Eval(filler_, fill_, {f.meta, f.lockKey}, std::move(args));
  if (err) return err;
  if (r.integer == -1) {
    f.state = Fill::State::Retry;
    return comm::Error("superseded");
  }
  if (r.integer == -3) {
    repairs_.fetch_add(1);
    return comm::Error("the generation's keys disagree with its mark");
  }
  if (r.integer < 0) return comm::Error("lock lost");
  bytes_.fetch_add(static_cast<uint64_t>(r.integer));
  backfilled_.fetch_add(n);
  f.written += n;
  if (f.written / 1000000 != (f.written - n) / 1000000)
    Print("history index backfill of " + comm::QuoteString(f.db) + ": " + std::to_string(f.written) + " snapshots");
  return {};
}

void HistoryIndex::ReadFill(Fill& f, std::vector<Fill>& round) {
  // Snapshots made at or after the cut are appended live, unless they were
  // stored before the backfill began (a writer's clock ahead of Redis's):
  // those are kept aside and added if no live append had them.
  constexpr size_t kMaxCandidates = 2000000;
  // Definitions with a snapshot at or after the cut read so far: one of
  // theirs before the cut stored later would be read back before it.
  std::set<std::string> pastCut;
  std::string def;
  comm::ObjectId id;
  uint64_t seen = 0;
  int64_t touched = SteadyMs();
  comm::Error err = store_->EachSnapshot(
      nullptr, f.db, comm::Time::FromUnixMillis(f.from), comm::Time::FromUnixMillis(kMaxMillis),
      [&](const bson_t* doc) {
        int64_t ms = 0, count = 0;
        comm::Error err = ReadSnapshotRow(doc, def, ms, count, &id);
        if (!err && (ms < kMinMillis || ms > kMaxMillis)) err = comm::Error("createTime out of the index's range");
        if (err) {
          f.backoffMs = 600000;  // such a library stays on the record for a while
          return err;
        }
        {
          std::lock_guard lock(mu_);
          if (stopping_) return comm::Error("stopping");
        }
        // The round's other libraries keep their locks while this one is read.
        if (++seen % 1024 == 0 && SteadyMs() - touched > 10000) {
          TouchLocks(round);
          touched = SteadyMs();
          if (f.lost) return comm::Error("lock lost");
        }
        if (ms >= f.cut) {
          if (f.candidates.size() >= kMaxCandidates) return comm::Error("too many snapshots after the cut");
          f.candidates.push_back({id.Hex(), def, ms, count});
          pastCut.insert(def);
          return comm::Error();
        }
        if (pastCut.count(def)) {
          f.backoffMs = 600000;  // such a library stays on the record for a while
          return comm::Error("a snapshot made before the cut was stored after one made at or after it");
        }
        f.groups.Add(def, ms, count);
        if (f.groups.Records() >= kFillBatch) return FlushFill(f);
        return comm::Error();
      });
  if (!err) err = FlushFill(f);
  if (err) StopFill(f, err);
}

void HistoryIndex::FinishFill(Fill& f) {
  comm::Error err;
  for (size_t at = 0; !err && at < f.candidates.size(); at += 10000) {
    const size_t n = std::min<size_t>(10000, f.candidates.size() - at);
    std::vector<std::string> cmd{"SMISMEMBER", f.base + ":ids:" + f.genText};
    for (size_t i = 0; i < n; ++i) cmd.push_back(f.candidates[at + i].id);
    auto [members, memberErr] = filler_.Command(cmd);
    if (memberErr || members.elements.size() != n) {
      err = memberErr ? memberErr : comm::Error("unexpected reply");
      break;
    }
    for (size_t i = 0; i < n && !err; ++i) {
      if (members.elements[i].integer == 1) continue;
      const Fill::Candidate& c = f.candidates[at + i];
      f.groups.Add(c.def, c.ms, c.count);
      if (f.groups.Records() >= kFillBatch) err = FlushFill(f);
    }
  }
  if (!err) err = FlushFill(f);
  // A snapshot the history cannot read is answered from the record (with
  // its error), never from the index.
  if (err) return StopFill(f, err);
  auto [finished, finishErr] =
      Eval(filler_, finish_, {f.meta, f.lockKey}, {f.genText, instance_, std::to_string(f.from), f.base});
  if (finishErr || finished.integer != 1) return StopFill(f, finishErr ? finishErr : comm::Error("lock lost"));
  f.state = Fill::State::Done;
  f.candidates = {};
  if (f.counted) running_.fetch_sub(1);
  f.counted = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - f.began).count();
  Print("history index backfill of " + comm::QuoteString(f.db) + " done: " + std::to_string(f.written) +
        " snapshots in " + std::to_string(static_cast<int64_t>(seconds)) + " s");
}

}  // namespace db
