// A snapshot store on the stack's MongoDB with a history index on a Redis,
// and the count history answered through it and through the raw window
// read, for comparing the two.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <bson/bson.h>

#include "comm/time.h"
#include "db/history_index.h"
#include "db/model/asset_count.h"
#include "db/model/database.h"
#include "db/store.h"
#include "tests/db/snapshot.h"

// One library database on the stack's MongoDB, dropped at the end; stores
// made on it share its MongoDB handle.
class HistoryMongo {
 public:
  HistoryMongo();
  explicit HistoryMongo(std::string lib);  // a library of this name
  ~HistoryMongo();
  const std::string& Db() const { return lib_; }
  std::shared_ptr<db::Store> NewStore() const;
  // Inserts a document as it is into the library's snapshot collection.
  void InsertRaw(const bson_t* doc) const;

 private:
  std::string central_, lib_;
  std::shared_ptr<db::MongoDB> mongo_;
};

// Settings for tests: short leases (the backfill waits five of them).
db::HistorySettings TestSettings(const std::string& prefix);

// A Redis of the test's own (started with scripts/stack, no persistence),
// to stop, restart, flush and pause.
class PrivateRedis {
 public:
  PrivateRedis();
  ~PrivateRedis();
  const std::string& Addr() const { return addr_; }
  void Restart();
  void Stop();
  void Start();
  void Pause();
  void Resume();
  // One command through a fresh connection; the reply as text ("" on error),
  // an array's strings one a line.
  std::string Command(const std::vector<std::string>& args) const;

 private:
  int Pid() const;
  std::string dir_, addr_;
};

// The count history of [start, end] at `step` as the handler writes its
// "types" and time, with the source that answered.
struct HistoryAnswer {
  std::string json;
  std::string source;
};
HistoryAnswer AnswerOf(db::Store& store, const std::string& db, const model::Database& library,
                       const comm::Time& start, const comm::Time& end, int64_t step);
// The same at several steps over one read of the window.
std::vector<HistoryAnswer> AnswersOf(db::Store& store, const std::string& db, const model::Database& library,
                                     const comm::Time& start, const comm::Time& end, const std::vector<int64_t>& steps);

// Calls `ok` until it is true or `limit` passed; its last answer.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit);

// Waits until the index vouches for a window of db (it asks for the
// backfill itself).
bool WaitIndexed(db::HistoryIndex& index, const std::string& db, std::chrono::milliseconds limit);

