/*
 * Brings up the index's Redis clients and two threads, shuts them down, and runs the Lua scripts
 * for the rest of the class. Callers go through Eval, which names a script by its digest and loads
 * it only when Redis does not know it. mu_ guards the stop flag that ends the threads, and
 * scriptMu_ guards the digests, which several threads may use.
 */
#include "db/history_index.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>

#include "db/history_chunk.h"
#include "db/history_scripts.h"

namespace db {
namespace {

using namespace history_scripts;

// The name is the value held in a library's backfill lock, so two processes must not share one.
// The random tail separates processes whose host name and pid coincide.
std::string NewInstanceId() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail;
  for (int i = 0; i < 8; ++i) tail.push_back(kHex[rng() & 15]);
  return std::string(host) + "-" + std::to_string(getpid()) + "-" + tail;
}

comm::RedisClient::Options WithTimeout(comm::RedisClient::Options o, int64_t ms) {
  o.Timeout = std::chrono::milliseconds(std::max<int64_t>(ms, 1));
  return o;
}

// A script made of parts (the chunk layout and the shared library first).
std::string Compose(std::string_view lib, std::string_view body) {
  std::string text = ChunkLayoutLua();
  text.append(lib).append(body);
  return text;
}

}  // namespace

// settings_ is declared first in the class, so the initializers after it can read it once the
// parameter has been moved from. The tag {%} cannot equal a library's, because KeyPart writes '%'
// only with two hex digits after it. Backfill calls get at least 5 seconds, however short the
// timeout for requests.
HistoryIndex::HistoryIndex(HistorySettings settings, comm::RedisClient::Options redis)
    : settings_(std::move(settings)),
      instance_(NewInstanceId()),
      writersKey_(settings_.KeyPrefix + "{%}:writers"),
      epochKey_(settings_.KeyPrefix + "{%}:epoch"),
      writer_(WithTimeout(redis, settings_.TimeoutMs)),

      filler_(WithTimeout(redis, std::max<int64_t>(settings_.TimeoutMs, 5000))),
      append_{nullptr, Compose(kLib, kAppendBody), {}},
      reset_{nullptr, Compose(kLib, kResetBody), {}},
      meta_{nullptr, Compose(kLib, kMetaBody), {}},
      fill_{nullptr, Compose(kLib, kFillBody), {}},
      finish_{kFinish, {}, {}},
      renew_{kRenew, {}, {}},
      forget_{kForget, {}, {}},
      touchLock_{kTouchLock, {}, {}} {
  for (auto& r : readers_) r = std::make_unique<RedisCluster>(WithTimeout(redis, settings_.TimeoutMs));
}

HistoryIndex::~HistoryIndex() { Stop(); }

void HistoryIndex::Start(const HistoryRecord* record, bool backfillAtStart) {
  // Set before the threads start, as BeginFill reads it without a lock.
  record_ = record;
  // Every connection opened now, not at some later request.
  for (auto& r : readers_) (void)r->Ping();
  (void)filler_.Ping();
  // Run on the caller's thread, so this round is over before any backfill begins.
  KeepLeaseOnce();
  keeper_ = std::thread([this] { KeeperLoop(); });
  filler_thread_ = std::thread([this] { BackfillLoop(); });
  if (settings_.BackfillAtStart && backfillAtStart) BackfillEveryLibrary();
}

void HistoryIndex::Stop() {
  {
    std::lock_guard lock(mu_);
    // Lets the destructor follow an explicit Stop without doing the work twice.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (filler_thread_.joinable()) filler_thread_.join();
  // Removed only after the keeper is joined, so that thread can no longer renew the entry.
  if (record_) (void)writer_.Command({"ZREM", writersKey_, instance_});
}

namespace {

// Redis Cluster hashes only the text between the braces, so a library's mark, lock and chunks
// share a slot and one script can touch them together. KeyPart escapes braces within the name:
// "a.b" gives {a%2Eb}.
std::string LibraryBase(const std::string& keyPrefix, const std::string& db) {
  return keyPrefix + "{" + KeyPart(db) + "}";
}

}  // namespace

std::string HistoryIndex::Base(const std::string& db) const { return LibraryBase(settings_.KeyPrefix, db); }

int64_t HistoryIndex::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Text must be a number to its last character: "12x" returns false though out is already 12, so
// out counts only on true. Empty or overflowing text makes stoll throw, which also ends as false.
bool HistoryIndex::ToInt(const comm::RedisReply& r, int64_t& out) {
  if (r.kind == comm::RedisReply::Kind::Integer) {
    out = r.integer;
    return true;
  }
  if (r.kind != comm::RedisReply::Kind::String) return false;
  try {
    size_t used = 0;
    out = std::stoll(r.str, &used);
    return used == r.str.size();
  } catch (const std::exception&) {
    return false;
  }
}

comm::Error HistoryIndex::TakeAwayIn(RedisCluster& redis, const std::string& keyPrefix, const std::string& db) {
  const std::string base = LibraryBase(keyPrefix, db);
  // A static method has no Script to keep a digest in, so the whole text is sent.
  auto [r, err] = redis.Command({"EVAL", Compose(kLib, kResetBody), "1", base + ":m", base, "off", "", ""});
  return err;
}

// The digest is replaced only on success, and the lock is not held during the call to Redis.
comm::Error HistoryIndex::LoadScript(RedisCluster& client, Script& script) {
  auto [r, err] = client.Command({"SCRIPT", "LOAD", script.text ? std::string(script.text) : script.composed});
  if (err) return err;
  std::lock_guard lock(scriptMu_);
  script.sha = r.str;
  return {};
}

std::vector<std::string> HistoryIndex::EvalCommand(Script& script, std::vector<std::string> keys,
                                                   std::vector<std::string> args) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  {
    std::lock_guard lock(scriptMu_);
    // Before the first load a filler of a digest's length stands here; the NOSCRIPT reply then
    // makes the caller load the script. TouchLocks and Eval replace the digest at index 1, so its
    // place must not change.
    cmd.push_back(script.sha.empty() ? std::string(40, '0') : script.sha);
  }
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

comm::Result<comm::RedisReply> HistoryIndex::Eval(RedisCluster& client, Script& script,
                                                  std::vector<std::string> keys, std::vector<std::string> args) {
  std::vector<std::string> cmd = EvalCommand(script, std::move(keys), std::move(args));
  auto result = client.Command(cmd);
  // NOSCRIPT means that nothing ran, so sending again cannot apply the script twice. Other errors
  // go back to the caller, since after a timeout the script may have run.
  if (!result.err || result.err.Message().rfind("NOSCRIPT", 0) != 0) return result;
  if (comm::Error err = LoadScript(client, script)) return {{}, err};
  {
    std::lock_guard lock(scriptMu_);
    cmd[1] = script.sha;
  }
  return client.Command(cmd);
}

// Counters are read one by one, not as one consistent set: FlushFill raises bytes_ before
// backfilled_, and a call in between sees only the first.
HistoryIndexStats HistoryIndex::Stats() const {
  HistoryIndexStats out{appendsFailed_.load(), repairs_.load(), {}, backfilled_.load(), bytes_.load(), running_.load()};
  for (size_t i = 0; i < kHistoryMisses; ++i) out.Misses[i] = misses_[i].load();
  return out;
}

}  // namespace db
