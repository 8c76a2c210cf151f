#include "bus/intake_lane.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "bus/asset_action.h"

namespace bus {
namespace {

// Events stored by one emission at most, and events looked up ahead of the
// emission at most.
constexpr size_t kMaxBatch = 1000;
constexpr size_t kMaxReady = 8192;
constexpr auto kIdleWait = std::chrono::milliseconds(500);
// Once a lane that held this much is empty again, the freed heap goes back
// to the system (a burst or a paused store leaves it otherwise).
constexpr size_t kTrimAfterBytes = 16 << 20;

}  // namespace

void BatchInHand::Hold(const std::vector<EventWork>& batch) {
  held_ = !batch.empty();
  since_ = held_ ? batch.front().arrived : std::chrono::steady_clock::time_point{};
  replies_.clear();
  for (const auto& w : batch)
    if (!w.reply.empty()) replies_.push_back(w.reply);
}

void BatchInHand::Release() {
  held_ = false;
  replies_.clear();
}

IntakeLane::IntakeLane(Hooks hooks) : hooks_(std::move(hooks)) {
  preparer_ = std::thread([this] { Prepare(); });
  emitter_ = std::thread([this] { Emit(); });
  finisher_ = std::thread([this] { Finish(); });
  if (hooks_.workingEvery.count() > 0) keeper_ = std::thread([this] { KeepWorking(); });
}

IntakeLane::~IntakeLane() { Stop(); }

void IntakeLane::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_->Cancel();
  changed_.notify_all();
  std::lock_guard lock(joinMu_);
  if (preparer_.joinable()) preparer_.join();
  if (emitter_.joinable()) emitter_.join();
  if (finisher_.joinable()) finisher_.join();
  if (keeper_.joinable()) keeper_.join();
}

void IntakeLane::Push(EventWork work) {
  work.bytes = sizeof(EventWork) + work.subject.size() + work.reply.size() + work.event.DefId.size() +
               work.event.DbId.size() + work.event.Api.size();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    return stopping_ || (raw_.size() < static_cast<size_t>(kPendingMessages) &&
                         (heldBytes_ == 0 || heldBytes_ + work.bytes <= hooks_.maxBytes));
  });
  if (stopping_) return;
  heldBytes_ += work.bytes;
  peakBytes_ = std::max(peakBytes_, heldBytes_);
  // Only the preparer waits for raw_, and only once it is empty: a burst
  // wakes no thread per event.
  const bool wake = raw_.empty();
  raw_.push_back(std::move(work));
  lock.unlock();
  if (wake) changed_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> IntakeLane::Oldest() const {
  std::lock_guard lock(mu_);
  std::optional<std::chrono::steady_clock::time_point> oldest;
  auto consider = [&](std::chrono::steady_clock::time_point t) {
    if (!oldest || t < *oldest) oldest = t;
  };
  for (const auto* hand : {&finishing_, &emitting_, &preparing_})
    if (hand->Held()) consider(hand->Since());
  if (!ready_.empty()) consider(ready_.front().arrived);
  if (!raw_.empty()) consider(raw_.front().arrived);
  for (const auto& [due, w] : retry_) consider(w.arrived);
  return oldest;
}

std::vector<EventWork> IntakeLane::TakeLeft() {
  std::lock_guard lock(mu_);
  std::vector<EventWork> left;
  for (auto* q : {&ready_, &raw_}) {
    for (auto& w : *q) left.push_back(std::move(w));
    q->clear();
  }
  for (auto& [due, w] : retry_) left.push_back(std::move(w));
  retry_.clear();
  std::sort(left.begin(), left.end(), [](const EventWork& a, const EventWork& b) { return a.arrived < b.arrived; });
  heldBytes_ = 0;
  return left;
}

bool IntakeLane::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto idle = [this] {
    return raw_.empty() && ready_.empty() && retry_.empty() && !preparing_.Held() && !emitting_.Held() &&
           !finishing_.Held();
  };
  return changed_.wait_until(lock, deadline, [&] { return stopping_ || idle(); }) && !stopping_;
}

void IntakeLane::Prepare() {
  for (;;) {
    std::vector<EventWork> batch;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_) return;
        TakeDueRetries();
        if (!raw_.empty() && ready_.size() < kMaxReady) break;
        if (retry_.empty()) {
          changed_.wait(lock);
        } else {
          changed_.wait_until(lock, retry_.front().first);
        }
      }
    }
    std::shared_ptr<IntakeStore> store = hooks_.store();
    const bool share = store->SharesCounts();
    {
      std::unique_lock lock(mu_);
      // In bulk: once the events looked up ahead leave room for a whole batch
      // of those waiting, so that a backlog costs one lookup and one count of
      // each definition per batch; alone, an event is taken at once.
      const bool bulk = share && hooks_.prepareBatch > kMaxBatch;
      if (bulk) {
        const size_t want = std::min(hooks_.prepareBatch, kMaxReady);
        changed_.wait(lock, [&] { return stopping_ || kMaxReady - ready_.size() >= std::min(raw_.size(), want); });
        if (stopping_) return;
      }
      // Everything waiting, so that events of one library share its lookup;
      // without sharing one event at a time, as they come.
      const size_t room = !share ? 1 : bulk ? kMaxReady - ready_.size() : std::min(kMaxBatch, kMaxReady - ready_.size());
      while (!raw_.empty() && batch.size() < room) {
        batch.push_back(std::move(raw_.front()));
        raw_.pop_front();
      }
      preparing_.Hold(batch);
    }
    changed_.notify_all();
    PrepareAssetCounts(*store, batch, last_);
    if (!share && batch.front().ticket) (void)batch.front().ticket.Wait(stopped_);
    {
      std::lock_guard lock(mu_);
      for (auto& work : batch) ready_.push_back(std::move(work));
      preparing_.Release();
    }
    changed_.notify_all();
  }
}

void IntakeLane::TakeDueRetries() {
  const auto now = std::chrono::steady_clock::now();
  size_t due = 0;
  while (due < retry_.size() && retry_[due].first <= now) ++due;
  for (size_t i = due; i-- > 0;) raw_.push_front(std::move(retry_[i].second));
  retry_.erase(retry_.begin(), retry_.begin() + static_cast<std::ptrdiff_t>(due));
}

void IntakeLane::KeepWorking() {
  for (;;) {
    std::vector<std::string> replies;
    {
      std::unique_lock lock(mu_);
      if (changed_.wait_for(lock, hooks_.workingEvery, [this] { return stopping_; })) return;
      for (const auto* q : {&raw_, &ready_})
        for (const auto& w : *q)
          if (!w.reply.empty()) replies.push_back(w.reply);
      for (const auto* hand : {&preparing_, &emitting_, &finishing_})
        replies.insert(replies.end(), hand->Replies().begin(), hand->Replies().end());
    }
    for (const auto& r : replies) hooks_.working(r);
  }
}

void IntakeLane::Emit() {
  for (;;) {
    EventWork* head = nullptr;
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, kIdleWait, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) break;
      if (!ready_.empty()) head = &ready_.front();  // only this thread takes from ready_
    }
    const bool headDone = head && (!head->ticket || head->ticket.WaitFor(kIdleWait));
    if (!headDone) continue;

    StoredBatch stored;
    {
      std::lock_guard lock(mu_);
      while (!ready_.empty() && stored.events.size() < kMaxBatch &&
             (!ready_.front().ticket || ready_.front().ticket.Ready())) {
        stored.events.push_back(std::move(ready_.front()));
        ready_.pop_front();
      }
      emitting_.Hold(stored.events);
    }
    changed_.notify_all();
    if (stored.events.empty()) continue;
    std::shared_ptr<IntakeStore> store = hooks_.store();
    StoreBatch(*store, stored);
    if (!store->SharesCounts()) {
      // One event after another, as without sharing: printed before the next
      // (after what the finisher still holds, from before sharing went off).
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !finishing_.Held(); });
      }
      FinishBatch(stored, false);
      std::lock_guard lock(mu_);
      emitting_.Release();
      continue;
    }
    // Printed and finished by the finisher while the next batch is stored.
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !finishing_.Held(); });
      finishing_.Hold(stored.events);
      finishingBatch_ = std::move(stored);
      emitting_.Release();
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  emitterDone_ = true;
  changed_.notify_all();
}

void IntakeLane::Finish() {
  for (;;) {
    StoredBatch batch;
    {
      std::unique_lock lock(mu_);
      // A batch handed over before the stop is still finished.
      changed_.wait(lock, [this] { return finishing_.Held() || emitterDone_; });
      if (!finishing_.Held()) return;
      batch = std::move(finishingBatch_);
    }
    FinishBatch(batch, true);
  }
}

void IntakeLane::StoreBatch(IntakeStore& store, StoredBatch& stored) {
  std::vector<EventWork>& batch = stored.events;
  stored.snapshots.assign(batch.size(), std::nullopt);
  stored.ids.assign(batch.size(), std::string());
  auto& snapshots = stored.snapshots;
  auto& ids = stored.ids;
  // The snapshots of each library database, in order, stored together.
  std::vector<std::pair<std::string, std::vector<size_t>>> byDb;
  for (size_t i = 0; i < batch.size(); ++i) {
    EventWork& w = batch[i];
    if (!w.ticket) continue;
    auto [count, err] = w.ticket.Wait(nullptr);
    // Stamped when the count began, not now: of the snapshots of one
    // definition the one stamped last then holds the newest count, however
    // long each took to come back and be stored.
    const comm::Time began = w.ticket.Began();
    w.ticket = {};
    if (err) {
      w.outcome = MongoFailure(err);
      continue;
    }
    model::AssetCount& s = snapshots[i].emplace();
    s.DefId = w.event.DefId;
    s.Count = count;
    s.CreateTime = began;
    const std::string& db = w.library->record.Name;
    auto group = std::find_if(byDb.begin(), byDb.end(), [&](const auto& g) { return g.first == db; });
    if (group == byDb.end()) group = byDb.insert(byDb.end(), {db, {}});
    group->second.push_back(i);
  }
  for (const auto& [db, members] : byDb) {
    std::vector<model::AssetCount> docs;
    for (size_t i : members) docs.push_back(*snapshots[i]);
    db::Store::Stored result = store.AddSnapshots(db, docs);
    result.ids.resize(members.size());
    // The insert stops at the first snapshot it refuses: that one takes the
    // error, the ones after it were not tried.
    bool first = true;
    for (size_t k = 0; k < members.size(); ++k) {
      ids[members[k]] = std::move(result.ids[k]);
      if (!ids[members[k]].empty()) continue;
      batch[members[k]].outcome =
          first ? MongoFailure(result.err) : CountOutcome{CountOutcome::kFailed, DropReason::kMongoError, result.err};
      first = false;
    }
  }
}

void IntakeLane::FinishBatch(StoredBatch& stored, bool handed) {
  size_t bytes = 0;
  std::vector<EventWork> again;
  for (size_t i = 0; i < stored.events.size(); ++i) {
    EventWork& w = stored.events[i];
    if (hooks_.retryAfter.count() > 0 && w.outcome.kind == CountOutcome::kFailed) {
      w.library.reset();
      w.outcome = {CountOutcome::kStored, DropReason::kNone};
      w.refusedName.clear();
      w.collection.clear();
      w.ticket = {};
      again.push_back(std::move(w));
      continue;
    }
    PrintAssetCount(w, stored.snapshots[i] ? &*stored.snapshots[i] : nullptr, stored.ids[i]);
    hooks_.finish(w);
    bytes += w.bytes;
  }
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    if (handed) finishing_.Release();
    const auto due = std::chrono::steady_clock::now() + hooks_.retryAfter;
    for (auto& w : again) retry_.emplace_back(due, std::move(w));
    heldBytes_ -= std::min(bytes, heldBytes_);
    if (heldBytes_ == 0 && peakBytes_ >= kTrimAfterBytes) {
      trim = true;
      peakBytes_ = 0;
    }
  }
  changed_.notify_all();
  if (trim) malloc_trim(0);
}

}  // namespace bus
