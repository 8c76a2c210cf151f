// The history index's backfill: libraries read from the record into a new
// generation of chunks, under a lock per library, a bounded number at once.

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
#include "db/snapshot_row.h"
#include "db/store.h"

namespace db {
namespace {

constexpr size_t kFillBatch = 16384;
constexpr int64_t kLockMs = 60000;

}  // namespace

void HistoryIndex::Backfill(const std::string& db) { Backfill(std::vector<std::string>{db}); }

void HistoryIndex::Backfill(const std::vector<std::string>& dbs) {
  // Queued together, under one lock.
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
  if (!record_) return;
  auto [names, err] = record_->LibraryNames();
  if (!err) Backfill(names);
}

bool HistoryIndex::BackfillPending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || !filling_.empty() || !later_.empty();
}

void HistoryIndex::AskedFor(const std::string& db, bool queue) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    const bool known = queued_.count(db) > 0;
    if (!known && (!queue || queue_.size() >= 100000)) return;
    // Tried again within a second, while it is asked for, rather than at
    // the end of its back-off (a passing fault) or of the lock it found.
    if (auto later = later_.find(db); later != later_.end())
      later->second = std::min(later->second, SteadyMs() + 1000);
    // Placed when it was first asked for; in flight, or waiting for its next
    // try, it stays where it is.
    if (asked_.insert(db).second) {
      auto queued = known ? std::find(queue_.begin(), queue_.end(), db) : queue_.end();
      if (!known || queued != queue_.end()) {
        if (known) queue_.erase(queued);
        queued_.insert(db);
        // After the ones asked for before it.
        auto at = queue_.begin();
        while (at != queue_.end() && asked_.count(*at)) ++at;
        queue_.insert(at, db);
      }
    }
  }
  wake_.notify_all();
}

// A library's backfill. It begins a generation, from when on every live
// append goes to it with its ids, and then counts the record's snapshots:
// the backfill takes what the record holds that no live append took. For
// the first `known` snapshots in stored order (stored before the count, or
// while it ran) the ids are complete once the appends' grace has passed
// since the count; the ones after them are checked again a grace after the
// read. No createTime is compared with a clock.
struct HistoryIndex::Fill {
  enum class State { Running, Done, Locked, Retry, Failed };
  using Row = FillRow;
  std::string db, base, meta, lockKey, genText;
  int64_t known = 0;  // snapshots the record held when the generation began
  State state = State::Running;
  bool recheck = false;  // found locked before: done if its mark is there now
  bool counted = false;  // in running_
  bool lost = false;     // the lock went
  bool refused = false;  // the record holds what the index cannot: not tried again for a while
  bool read = false;     // the first `known` taken; what came during the read is checked next
  bool asked = false;    // a history request asked for it
  int64_t from = 0;
  int64_t begunMs = 0;        // steady ms once the generation began and the record was counted
  int64_t readMs = 0;         // steady ms when the read ended
  int64_t laterMs = 0;        // Locked: when to try again
  int64_t backoffMs = 10000;  // Failed: how long it is not tried again
  uint64_t written = 0;
  Groups groups;
  std::vector<Row> later;  // read after the first `known`: checked a grace after the read
  std::chrono::steady_clock::time_point began;
};

// The backfills in flight: at most BackfillsAtOnce begun and not ended.
// Each step takes one thing to do, in this order: begin a library a
// request asked for, read a backfill whose wait passed (asked-for ones
// first, then the longest due), begin another library, or wait. Every
// backfill waits the appends' grace and a lease from its count to its read,
// and as long again from the read to its check; they overlap, and the
// locks of all are kept with one pipeline a second.
class HistoryIndex::Backfills {
 public:
  explicit Backfills(HistoryIndex& ix) : ix_(ix) {}
  void Run();

 private:
  int64_t Running() const;
  // Due libraries locked elsewhere back into the queue; the next one to
  // begin (asked for ones only when `askedOnly`). Under ix_.mu_.
  void TakeLater(int64_t now);
  bool Pop(bool askedOnly, Fill& out);
  bool BeginNext(bool askedOnly);
  // The running backfill whose next step is due, asked-for ones first.
  Fill* Due();
  void Step(Fill& f);
  // The locks kept, once a second; a backfill whose lock went stops.
  void Keep();
  void Settle();
  void StopAll();
  // Ended backfills out of flight: tried again, later, or done with.
  void Leave();
  // Until a step may be due or something was queued; false on Stop.
  bool Wait();

  HistoryIndex& ix_;
  std::vector<Fill> flight_;
  int64_t touched_ = 0;
  std::map<std::string, int64_t> refused_;  // library -> steady ms until which it is not retried
  std::map<std::string, int> superseded_;   // library -> attempts that a newer generation ended
  std::map<std::string, int> failed_;       // library -> attempts a passing fault ended
  std::set<std::string> recheck_;
};

void HistoryIndex::BackfillLoop() { Backfills(*this).Run(); }

void HistoryIndex::Backfills::Run() {
  touched_ = SteadyMs();
  for (;;) {
    if (!BeginNext(true)) {
      if (Fill* f = Due())
        Step(*f);
      else if (!BeginNext(false) && !Wait())
        break;
    }
    Keep();
    Leave();
  }
  StopAll();
  Leave();
}

int64_t HistoryIndex::Backfills::Running() const {
  return std::count_if(flight_.begin(), flight_.end(), [](const Fill& f) { return f.state == Fill::State::Running; });
}

void HistoryIndex::Backfills::TakeLater(int64_t now) {
  for (auto it = ix_.later_.begin(); it != ix_.later_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    if (ix_.asked_.count(it->first))
      ix_.queue_.push_front(it->first);
    else
      ix_.queue_.push_back(it->first);
    recheck_.insert(it->first);
    it = ix_.later_.erase(it);
  }
}

bool HistoryIndex::Backfills::Pop(bool askedOnly, Fill& out) {
  const int64_t now = SteadyMs();
  std::lock_guard lock(ix_.mu_);
  if (ix_.stopping_) return false;
  TakeLater(now);
  while (!ix_.queue_.empty()) {
    if (askedOnly && !ix_.asked_.count(ix_.queue_.front())) return false;
    std::string db = std::move(ix_.queue_.front());
    ix_.queue_.pop_front();
    auto found = refused_.find(db);
    if (found != refused_.end() && now < found->second) {
      ix_.queued_.erase(db);
      ix_.asked_.erase(db);
      continue;
    }
    out.db = db;
    out.recheck = recheck_.erase(db) > 0;
    ix_.filling_.push_back(std::move(db));
    return true;
  }
  return false;
}

bool HistoryIndex::Backfills::BeginNext(bool askedOnly) {
  if (Running() >= std::max<int64_t>(ix_.settings_.BackfillsAtOnce, 1)) return false;
  Fill f;
  if (!Pop(askedOnly, f)) return false;
  ix_.BeginFill(f);
  flight_.push_back(std::move(f));
  return true;
}

HistoryIndex::Fill* HistoryIndex::Backfills::Due() {
  {
    std::lock_guard lock(ix_.mu_);
    for (Fill& f : flight_) f.asked = ix_.asked_.count(f.db) > 0;
  }
  const int64_t now = SteadyMs(), wait = ix_.Grace() + ix_.settings_.LeaseMs;
  Fill* next = nullptr;
  auto dueAt = [&](const Fill& f) { return (f.read ? f.readMs : f.begunMs) + wait; };
  for (Fill& f : flight_) {
    if (f.state != Fill::State::Running || dueAt(f) > now) continue;
    if (!next || (f.asked && !next->asked) || (f.asked == next->asked && dueAt(f) < dueAt(*next))) next = &f;
  }
  return next;
}

void HistoryIndex::Backfills::Step(Fill& f) {
  Settle();
  if (f.state != Fill::State::Running) return;
  if (!f.read) {
    ix_.ReadFill(f, flight_);
    f.read = true;
    Settle();
    if (f.state == Fill::State::Running && f.later.empty()) ix_.FinishFill(f);
    return;
  }
  // Snapshots stored during a read: their live appends land within the grace.
  if (comm::Error err = ix_.TakeRows(f, f.later)) return ix_.StopFill(f, err);
  ix_.FinishFill(f);
}

void HistoryIndex::Backfills::Keep() {
  if (SteadyMs() - touched_ < 1000) return;
  ix_.TouchLocks(flight_);
  touched_ = SteadyMs();
  Settle();
}

void HistoryIndex::Backfills::Settle() {
  for (Fill& f : flight_)
    if (f.state == Fill::State::Running && f.lost) ix_.StopFill(f, comm::Error("lock lost"));
}

void HistoryIndex::Backfills::StopAll() {
  for (Fill& f : flight_)
    if (f.state == Fill::State::Running) ix_.StopFill(f, comm::Error("stopping"));
}

void HistoryIndex::Backfills::Leave() {
  std::lock_guard lock(ix_.mu_);
  auto ended = std::stable_partition(flight_.begin(), flight_.end(),
                                     [](const Fill& f) { return f.state == Fill::State::Running; });
  for (auto it = ended; it != flight_.end(); ++it) {
    Fill& f = *it;
    std::erase(ix_.filling_, f.db);
    if (f.state == Fill::State::Locked) {
      ix_.later_[f.db] = SteadyMs() + f.laterMs;  // stays queued
      continue;
    }
    if (f.state == Fill::State::Retry && ++superseded_[f.db] < 3) {
      ix_.queue_.push_front(f.db);
      continue;
    }
    superseded_.erase(f.db);
    // A passing fault (Redis or MongoDB not answering) is tried again:
    // a start-up backfill has no request to ask for it later.
    if (f.state == Fill::State::Failed && !f.refused && ++failed_[f.db] < 5) {
      ix_.later_[f.db] = SteadyMs() + f.backoffMs;  // stays queued
      continue;
    }
    failed_.erase(f.db);
    if (f.state != Fill::State::Done) refused_[f.db] = SteadyMs() + f.backoffMs;
    ix_.queued_.erase(f.db);
    ix_.asked_.erase(f.db);
  }
  flight_.erase(ended, flight_.end());
}

bool HistoryIndex::Backfills::Wait() {
  const int64_t now = SteadyMs(), wait = ix_.Grace() + ix_.settings_.LeaseMs;
  const bool room = Running() < std::max<int64_t>(ix_.settings_.BackfillsAtOnce, 1);
  int64_t next = INT64_MAX;
  for (const Fill& f : flight_)
    if (f.state == Fill::State::Running)
      next = std::min({next, touched_ + 1000, (f.read ? f.readMs : f.begunMs) + wait});
  std::unique_lock lock(ix_.mu_);
  if (ix_.stopping_) return false;
  if (room) {
    if (!ix_.queue_.empty()) return true;
    for (const auto& [db, at] : ix_.later_) next = std::min(next, at);
  }
  if (next == INT64_MAX)
    ix_.wake_.wait(lock, [this] { return ix_.stopping_ || !ix_.queue_.empty(); });
  else if (next > now)
    ix_.wake_.wait_for(lock, std::chrono::milliseconds(next - now));
  return !ix_.stopping_;
}

void HistoryIndex::BeginFill(Fill& f) {
  f.base = Base(f.db);
  f.meta = f.base + ":m";
  f.lockKey = f.base + ":lock";
  f.state = Fill::State::Failed;
  if (!record_ || CheckLibraryName(f.db)) {
    f.refused = true;
    return;
  }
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
  int64_t gen = 0, now = 0;
  if (beginErr || begun.elements.size() != 2 || !ToInt(begun.elements[0], gen) || !ToInt(begun.elements[1], now))
    return release();
  f.genText = std::to_string(gen);
  f.state = Fill::State::Running;
  f.counted = true;
  running_.fetch_add(1);
  f.began = std::chrono::steady_clock::now();
  f.from = settings_.RetentionDays > 0
               ? (ChunkHour(now - RetentionMs()) + 1) * kChunkMillis
               : kMinMillis;
  Print("history index backfill of " + comm::QuoteString(f.db) + " started");
  // Counted after the generation began: whatever is stored after the count
  // is appended to it.
  auto [known, countErr] = record_->CountSnapshots(f.db, comm::Time::FromUnixMillis(f.from));
  if (countErr) return StopFill(f, countErr);
  f.known = known;
  f.begunMs = SteadyMs();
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
  f.groups.Clear();
  f.later = {};
  if (f.counted) running_.fetch_sub(1);
  f.counted = false;
}

void HistoryIndex::TouchLocks(std::vector<Fill>& round) {
  std::vector<Fill*> held;
  std::vector<std::vector<std::string>> cmds;
  for (Fill& f : round) {
    if (f.state != Fill::State::Running || f.lost) continue;
    held.push_back(&f);
    cmds.push_back(EvalCommand(touchLock_, {f.lockKey}, {instance_, std::to_string(kLockMs)}));
  }
  if (cmds.empty()) return;
  auto got = filler_.Pipeline(cmds);
  if (!got.err && !got.value.empty() && got.value[0].err && got.value[0].err.Message().rfind("NOSCRIPT", 0) == 0) {
    if (!LoadScript(filler_, touchLock_)) {
      for (auto& c : cmds) c[1] = EvalCommand(touchLock_, {}, {})[1];
      got = filler_.Pipeline(cmds);
    }
  }
  for (size_t i = 0; i < held.size(); ++i)
    if (got.err || i >= got.value.size() || got.value[i].err || got.value[i].value.integer != 1) held[i]->lost = true;
}

void HistoryIndex::Print(const std::string& line) const {
  if (settings_.PrintProgress) comm::Println(line);
}

comm::Error HistoryIndex::FlushFill(Fill& f) {
  if (f.groups.Records() == 0) return {};
  std::vector<std::string> args{f.base, std::to_string(RetentionMs()), f.genText, instance_,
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

comm::Error HistoryIndex::TakeRows(Fill& f, std::vector<Fill::Row>& rows) {
  for (size_t at = 0; at < rows.size(); at += kFillBatch) {
    const size_t n = std::min(kFillBatch, rows.size() - at);
    std::vector<std::string> cmd{"SMISMEMBER", f.base + ":ids:" + f.genText};
    for (size_t i = 0; i < n; ++i) cmd.push_back(rows[at + i].id);
    auto [members, err] = filler_.Command(cmd);
    if (err) return err;
    if (members.elements.size() != n) return comm::Error("unexpected reply");
    for (size_t i = 0; i < n; ++i)
      if (members.elements[i].integer != 1) f.groups.Add(rows[at + i].def, rows[at + i].ms, rows[at + i].count);
    if (comm::Error err = FlushFill(f)) return err;
  }
  rows.clear();
  return {};
}

void HistoryIndex::ReadFill(Fill& f, std::vector<Fill>& round) {
  constexpr size_t kMaxLater = 2000000;
  std::vector<Fill::Row> rows;
  std::string def;
  comm::ObjectId id;
  int64_t seen = 0;
  int64_t touched = SteadyMs();
  comm::Error err = record_->EachSnapshot(
      nullptr, f.db, comm::Time::FromUnixMillis(f.from), comm::Time::FromUnixMillis(kMaxMillis),
      [&](const bson_t* doc) {
        int64_t ms = 0, count = 0;
        comm::Error err = ReadSnapshotRow(doc, def, ms, count, &id);
        if (!err && (ms < kMinMillis || ms > kMaxMillis)) err = comm::Error("createTime out of the index's range");
        if (err) {
          f.refused = true;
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
        if (seen > f.known) {
          if (f.later.size() >= kMaxLater) return comm::Error("too many snapshots stored during the backfill");
          f.later.push_back({id.Hex(), def, ms, count});
          return comm::Error();
        }
        rows.push_back({id.Hex(), def, ms, count});
        if (rows.size() >= kFillBatch) return TakeRows(f, rows);
        return comm::Error();
      });
  if (!err) err = TakeRows(f, rows);
  f.readMs = SteadyMs();
  if (err) StopFill(f, err);
}

void HistoryIndex::FinishFill(Fill& f) {
  comm::Error err = FlushFill(f);
  if (err) return StopFill(f, err);
  auto [finished, finishErr] =
      Eval(filler_, finish_, {f.meta, f.lockKey}, {f.genText, instance_, std::to_string(f.from), f.base});
  if (finishErr || finished.integer != 1) return StopFill(f, finishErr ? finishErr : comm::Error("lock lost"));
  f.state = Fill::State::Done;
  if (f.counted) running_.fetch_sub(1);
  f.counted = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - f.began).count();
  Print("history index backfill of " + comm::QuoteString(f.db) + " done: " + std::to_string(f.written) +
        " snapshots in " + std::to_string(static_cast<int64_t>(seconds)) + " s");
}

}  // namespace db
