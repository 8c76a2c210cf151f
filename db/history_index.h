#pragma once

// The history index: a copy of every library's count snapshots in Redis,
// kept by the service itself, so that a history request reads the chunks
// its window overlaps instead of every snapshot ever stored. MongoDB stays
// the record; the index is derived from it and vouches only for what it
// holds (a per-library "complete since" mark, writers' leases, the Redis
// run id). Whatever it cannot vouch for is read from MongoDB. See
// docs/history-index.md for the design and its guarantees.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/redis_client.h"
#include "comm/time.h"
#include "db/history.h"
#include "db/history_chunk.h"
#include "db/history_record.h"
#include "db/model/asset_count.h"
#include "db/redis_cluster.h"

namespace db {

struct HistorySettings {
  std::string KeyPrefix = "vorl:hist:";
  int64_t RetentionDays = 0;  // 0: chunks are kept as long as the record
  int64_t LeaseMs = 5000;     // the longest a gap can go unnoticed
  int64_t TimeoutMs = 500;    // each Redis call of the index
  int64_t ForgetSeconds = 600;  // a writer whose lease ran out this long ago is presumed gone
  bool BackfillAtStart = false;
  // Backfills begun and not ended at once in this instance; the libraries
  // queued beyond it wait, those a history request asked for first.
  int64_t BackfillsAtOnce = 16384;
  bool PrintProgress = false;  // a line per backfill on standard output
  // Names the record (the MongoDB's hosts and central database): instances
  // of the same record under other key prefixes on this Redis are seen
  // (db/history_prefixes.h). Empty: none are looked for.
  std::string Record;
};

struct HistoryIndexStats {
  uint64_t AppendsFailed = 0;
  uint64_t Repairs = 0;  // inconsistencies found, each a repair asked for
  std::array<uint64_t, kHistoryMisses> Misses{};  // reads not answered, by reason
  uint64_t Backfilled = 0;  // snapshots written by backfills
  uint64_t Bytes = 0;       // chunk bytes written by this instance
  int64_t BackfillsRunning = 0;
};

class HistoryIndex final : public SnapshotObserver, public HistoryIndexReader {
 public:
  HistoryIndex(HistorySettings settings, comm::RedisClient::Options redis);
  ~HistoryIndex() override;
  HistoryIndex(const HistoryIndex&) = delete;
  HistoryIndex& operator=(const HistoryIndex&) = delete;

  // Starts the lease keeper and the backfill worker; the backfills read
  // `record`, which must outlive Stop(). With BackfillAtStart, every library
  // is queued for a backfill now, unless `backfillAtStart` is false (then
  // BackfillEveryLibrary() once the service is up).
  void Start(const HistoryRecord* record, bool backfillAtStart = true);
  // Queues a backfill of every library of the central collection.
  void BackfillEveryLibrary();
  // Joins the threads and gives up this instance's lease.
  void Stop();

  // The appends of what the store stored (see SnapshotObserver).
  void Stored(const std::string& db, const std::vector<model::AssetCount>& snapshots,
              const std::vector<std::string>& ids, size_t stored, bool failed) override;

  // The window [startMs, endMs] of database `db` from the chunks (see
  // HistoryIndexReader); each miss is counted by its reason.
  HistoryMiss ReadRows(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each) override;
  HistoryMiss ReadRowsAt(const std::string& db, int64_t startMs, int64_t endMs, const std::vector<int64_t>& times,
                         const RowFn& each) override;

  // For tests and benchmarks only: ReadRows' rows collected. Used: the
  // index vouched for them.
  struct Series {
    std::string DefId;
    std::vector<std::pair<int64_t, int64_t>> Rows;  // (millis, count) in stored order
  };
  struct Window {
    bool Used = false;
    std::vector<Series> Defs;
  };
  Window Read(const std::string& db, int64_t startMs, int64_t endMs);

  // Takes the mark of database `db` away (once Redis answers): it may lack
  // snapshots stored before this index existed.
  void TakeAway(const std::string& db) override;

  // For a program other than the service that writes database `db`'s
  // record (the library loader): takes its mark away in the index under
  // `keyPrefix` on `redis` at once, so that no instance answers from what
  // the index held before; the next request asks for a backfill.
  static comm::Error TakeAwayIn(RedisCluster& redis, const std::string& keyPrefix, const std::string& db);

  // Asks for a backfill of database `db` (at most one at a time per
  // library across instances).
  void Backfill(const std::string& db);
  // The same for several libraries at once: one round where they fit.
  void Backfill(const std::vector<std::string>& dbs);

  HistoryIndexStats Stats() const;
  const std::string& Instance() const { return instance_; }
  const HistorySettings& Settings() const { return settings_; }

  // Runs one round of the lease keeper now (tests).
  void KeepLeaseOnce();
  // Whether a backfill is queued or running in this instance (tests).
  bool BackfillPending() const;

 private:
  struct Script {
    const char* text;
    std::string composed;  // the text when it is made of parts
    std::string sha;
  };
  comm::Result<comm::RedisReply> Eval(RedisCluster& client, Script& script, std::vector<std::string> keys,
                                      std::vector<std::string> args);
  std::vector<std::string> EvalCommand(Script& script, std::vector<std::string> keys, std::vector<std::string> args);
  comm::Error LoadScript(RedisCluster& client, Script& script);

  std::string Base(const std::string& db) const;
  static int64_t SteadyMs();
  // A Redis number, as an integer reply or as text.
  static bool ToInt(const comm::RedisReply& r, int64_t& out);
  // How long a snapshot may take from being made to being appended.
  int64_t Grace() const { return 4 * settings_.LeaseMs; }
  // How long chunks are kept (0: as long as the record).
  int64_t RetentionMs() const { return settings_.RetentionDays * comm::kDayMillis; }
  void MarkDirty(const std::string& db);
  // times: read only the chunks ReadRowsAt needs for them (null: all).
  HistoryMiss ReadWith(const std::string& db, int64_t startMs, int64_t endMs, const std::vector<int64_t>* times,
                       const RowFn& each);
  HistoryMiss Look(const std::string& db, int64_t startMs, int64_t endMs, const RowFn& each,
                   const std::vector<int64_t>* times);
  // Look's steps: the mark, the lease list and the epoch in one round trip;
  // the chunks the mark lists from hour loHour on, each once, with the MGET
  // of their keys (false: a listing that cannot be read); their records of
  // the window handed on in stored order, from the MGET's reply.
  using Replies = std::vector<comm::Result<comm::RedisReply>>;
  comm::Result<Replies> ReadMark(RedisCluster& reader, const std::string& base, int64_t startMs, int64_t endMs);
  struct Listed;
  static bool ListChunks(const std::vector<comm::RedisReply>& mark, int64_t loHour, std::vector<Listed>& members);
  // The writers' leases (ZRANGE WITHSCORES) all live at `now`: None.
  static HistoryMiss LeasesLive(const std::vector<comm::RedisReply>& writers, int64_t now);
  bool IsDirty(const std::string& db);
  // The MGET of the members' chunks under prefix, each member's place in it set.
  static std::vector<std::string> ChunkKeys(std::vector<Listed>& members, const std::string& prefix);
  // Of members, those that can hold a definition's last row at or before
  // one of `times` (false: the late chunks' earliest hours cannot be read).
  static bool KeepNeeded(const std::vector<comm::RedisReply>& mark, const std::vector<int64_t>& times,
                         std::vector<Listed>& members);
  static HistoryMiss EachListedRow(std::vector<Listed>& members, const std::vector<comm::RedisReply>& chunks,
                                   int64_t startMs, int64_t endMs, const RowFn& each);
  // An inconsistency found in generation `gen` of db ("": whatever is
  // there): counted, kept out of this instance's reads until the keeper has
  // taken the generation away, then backfilled.
  void Repair(const std::string& db, const std::string& gen);
  bool Reset(const std::string& db, const std::string& gen);
  void KeeperLoop();
  // This instance's appends to a library's generation, as Redis counted them.
  struct Appended {
    int64_t gen = 0, count = 0;
    std::string gid;  // the generation's name
  };
  // The libraries whose count in Redis falls short of `appended`; {""} when
  // Redis did not answer.
  std::vector<std::string> LostAppends(const std::map<std::string, Appended>& appended);
  void BackfillLoop();
  // A history request found database `db` without a mark: its backfill goes
  // ahead of the ones nobody asked for (queued unless `queue` is false).
  void AskedFor(const std::string& db, bool queue);
  // One library's backfill, and the backfills in flight; see
  // history_backfill.cpp.
  struct Fill;
  class Backfills;
  void BeginFill(Fill& f);
  void ReadFill(Fill& f, std::vector<Fill>& round);
  struct FillRow {
    std::string id, def;
    int64_t ms, count;
  };
  // Adds the rows no live append took to the backfill's chunks.
  comm::Error TakeRows(Fill& f, std::vector<FillRow>& rows);
  void FinishFill(Fill& f);
  comm::Error FlushFill(Fill& f);
  void StopFill(Fill& f, const comm::Error& err);
  void Print(const std::string& line) const;
  // Extends the locks of the round's running backfills; a backfill whose
  // lock was lost stops.
  void TouchLocks(std::vector<Fill>& round);

  const HistorySettings settings_;
  const std::string instance_;
  const std::string writersKey_;
  const std::string epochKey_;
  RedisCluster writer_;
  std::array<std::unique_ptr<RedisCluster>, 4> readers_;  // requests take turns
  std::atomic<uint64_t> nextReader_{0};
  RedisCluster filler_;
  const HistoryRecord* record_ = nullptr;

  std::mutex scriptMu_;
  Script append_, reset_, meta_, fill_, finish_, renew_, forget_, touchLock_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::set<std::string> dirty_;    // libraries with an append that did not go through
  std::map<std::string, std::string> repairGen_;  // dirty for an inconsistency of this generation only
  std::map<std::string, Appended> appended_;  // the libraries this instance appended to
  std::string runId_;              // of the Redis the appends went to
  std::deque<std::string> queue_;  // backfills asked for
  std::set<std::string> queued_;
  std::set<std::string> asked_;  // queued or in flight, and asked for by a request
  std::map<std::string, int64_t> later_;  // locked by another instance: steady ms of the next try
  std::vector<std::string> filling_;
  std::atomic<bool> writerDown_{false};
  std::atomic<int64_t> readerDownUntil_{0};  // steady milliseconds

  std::atomic<uint64_t> appendsFailed_{0};
  std::atomic<uint64_t> repairs_{0};
  std::array<std::atomic<uint64_t>, kHistoryMisses> misses_{};
  std::atomic<uint64_t> backfilled_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> running_{0};

  std::thread keeper_;
  std::thread filler_thread_;
};

}  // namespace db
