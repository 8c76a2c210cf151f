// The history index's backfills over many libraries, in one run against the
// stack (eval "$(scripts/stack start DIR)"): --libraries libraries of
// --snapshots snapshots each are made in the central collection, then an
// index with BackfillAtStart and a lease of --lease-ms (the default lease:
// 5000) backfills them all; the figures are the time until no backfill is
// queued or running, and how many libraries its index then vouches for.
//
//   build/bench/bench_backfill_many [--libraries=2000] [--snapshots=3] [--lease-ms=5000]
//     [--restart=0] [--failover=0] [--events=100] [--hot=10] [--start-chunk=0]
//     [--watch-max=1800] [--print=0]
//
// With --start-chunk=N the libraries are queued N at a time, each chunk once
// the one before is indexed, instead of all at start-up; --print=1 prints
// the index's lines (a backfill started, done, stopped).
//
// With --restart=1, once every library is indexed and has had one snapshot
// appended live, Redis saves and is
// restarted from what it saved (scripts/stack restart-redis
// $VORL_STACK_DIR: a new run id, the same data); then each library's last
// hour is asked in turn, from the index or, where it does not vouch, from
// MongoDB, for at least two leases and until one sweep is all from the
// index: the figures are the time until the last request MongoDB answered,
// how many it answered, and the 99th percentile of all those requests.
//
// With --failover=1 the index runs on a Redis Cluster ($VORL_REDIS_CLUSTER,
// the nodes' list, and $VORL_REDIS_CLUSTER_DIR, its stack directory:
// scripts/stack start-redis-cluster DIR). Once every library is indexed,
// --events snapshots a second are stored, the libraries in turn, and the
// master of the first library's slot is killed with SIGKILL. Meanwhile
// requests ask the last hour: each in turn of the first --hot libraries,
// then one of the others (in turn), from the index or else from MongoDB. A
// watcher looks at every library four times a second (its mark in Redis,
// and where one is set, whether the index vouches), without asking for a
// backfill. The figures: the time from the kill until the last library
// (and the last of the hot ones) was last seen not served by the index, and
// the requests' percentiles from the kill until every library is served
// (or --watch-max seconds passed: then how many were served at the end).
//
// The snapshots of a library lie over its last --snapshots seconds (at most
// ten hours back).
// The databases it made are dropped at the end. On the embedded store
// (FerretDB on SQLite) every library holds open files of its own: about
// 2,000 libraries fit under 20,000 descriptors.

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comm/nats_config_mongo.h"
#include "comm/redis_client.h"
#include "db/history_index.h"
#include "db/model/database.h"
#include "db/redis_cluster.h"
#include "db/store.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kDef = "62aa00000000000000000001";

int64_t Arg(int argc, char** argv, const std::string& name, int64_t fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::strtoll(argv[i] + prefix.size(), nullptr, 10);
  return fallback;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double Percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * p / 100)];
}

bool StoreOne(db::Store& store, const std::string& name) {
  model::AssetCount s;
  s.DefId = kDef;
  s.Count = 1;
  s.CreateTime = comm::Time::Now();
  return !store.AddSnapshots(name, {s}).err;
}

// The last hour of `name`, from the index or else from MongoDB, as a
// request reads it; true: from the index.
bool Ask(db::HistoryIndex& index, db::Store& store, const std::string& name) {
  const int64_t now = comm::Time::Now().UnixMillis();
  if (index.Read(name, now - 3600000, now).Used) return true;
  int64_t rows = 0;
  (void)store.EachSnapshot(nullptr, name, comm::Time::FromUnixMillis(now - 3600000), comm::Time::FromUnixMillis(now),
                           [&rows](const bson_t*) {
                             ++rows;
                             return comm::Error();
                           });
  return false;
}

// After a restart of the stack's Redis from what it saved; false: it could
// not be restarted, or some library was never served again.
bool RestartRun(db::HistoryIndex& index, db::Store& store, const std::vector<std::string>& names, int64_t leaseMs) {
  // One live snapshot a library first: this instance has appended to each.
  for (const auto& name : names) (void)StoreOne(store, name);
  const char* stack = std::getenv("VORL_STACK_DIR");
  const char* redis = std::getenv("VORL_REDIS_ADDR");
  comm::RedisClient admin(comm::RedisClient::Options{.Addr = redis ? redis : ""});
  auto saved = admin.Command({"SAVE"});
  const std::string restart = std::string("scripts/stack restart-redis '") + (stack ? stack : "") + "' >/dev/null";
  if (!stack || saved.err || std::system(restart.c_str()) != 0) {
    std::fprintf(stderr, "could not save and restart Redis (VORL_STACK_DIR, run from the source tree)\n");
    return false;
  }
  const auto restarted = Clock::now();
  std::vector<double> ms;
  bool all = false;
  double lastStore = 0;
  int64_t fromStore = 0;
  const double atLeast = 2.0 * static_cast<double>(leaseMs) / 1000;
  while ((!all || Since(restarted) < atLeast) && Since(restarted) < 1800) {
    all = true;
    for (const auto& name : names) {
      const auto asked = Clock::now();
      if (!Ask(index, store, name)) {
        all = false;
        lastStore = Since(restarted);
        ++fromStore;
      }
      ms.push_back(Since(asked) * 1000);
    }
  }
  std::printf("after a restart: the last request read from MongoDB at %.1f s; %lld of %zu requests from MongoDB, p99 %.1f ms\n",
              lastStore, static_cast<long long>(fromStore), ms.size(), Percentile(ms, 99));
  return all;
}

// The cluster node (1 to 6, in $VORL_REDIS_CLUSTER's order) that is the
// master of `key`'s slot; 0: not found.
int MasterOf(const std::vector<std::string>& nodes, const std::string& key) {
  const int slot = db::RedisCluster::Slot(key);
  comm::RedisClient c(comm::RedisClient::Options{.Addr = nodes.at(0), .Timeout = std::chrono::milliseconds(3000)});
  auto [r, err] = c.Command({"CLUSTER", "SLOTS"});
  if (err) return 0;
  for (const auto& range : r.elements) {
    if (range.elements.size() < 3 || slot < range.elements[0].integer || slot > range.elements[1].integer) continue;
    const std::string addr = "127.0.0.1:" + std::to_string(range.elements[2].elements.at(1).integer);
    for (size_t n = 0; n < nodes.size(); ++n)
      if (nodes[n] == addr) return static_cast<int>(n) + 1;
  }
  return 0;
}

struct FailoverFigures {
  double lastUnserved = 0, lastHotUnserved = 0;  // seconds after the kill
  size_t served = 0;                              // at the last look
  std::vector<double> ms;                         // the requests' durations
  int64_t fromStore = 0;
  bool all = false;
};

// Watches every library until each is served by the index (and at least
// `atLeast` seconds): the time it was last seen not served.
void Watch(db::HistoryIndex& index, const std::vector<std::string>& names, const std::string& prefix, int64_t hot,
           const std::string& node, Clock::time_point killed, double atLeast, double atMost, FailoverFigures& out) {
  db::RedisCluster redis(comm::RedisClient::Options{.Addr = node, .Timeout = std::chrono::milliseconds(500)});
  while (Since(killed) < atMost) {
    bool all = true;
    out.served = 0;
    const double at = Since(killed);
    for (size_t i = 0; i < names.size(); ++i) {
      auto [since, err] = redis.Command({"HGET", prefix + "{" + names[i] + "}:m", "since"});
      const int64_t now = comm::Time::Now().UnixMillis();
      // A library without a mark is not asked of the index: that would ask
      // for its backfill, as a request does.
      const bool served = !err && since.kind == comm::RedisReply::Kind::String &&
                          index.Read(names[i], now - 3600000, now).Used;
      if (served) {
        ++out.served;
        continue;
      }
      all = false;
      out.lastUnserved = at;
      if (static_cast<int64_t>(i) < hot) out.lastHotUnserved = at;
    }
    if (all && at >= atLeast) {
      out.all = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// A master of the Redis Cluster killed while snapshots are stored and
// requests asked; false: something failed, or a library was never served
// again.
bool FailoverRun(db::HistoryIndex& index, db::Store& store, const std::vector<std::string>& names,
                 const std::vector<std::string>& nodes, const std::string& clusterDir, int64_t events, int64_t hot,
                 double atMost) {
  const std::string prefix = index.Settings().KeyPrefix;
  const int victim = MasterOf(nodes, prefix + "{" + names.at(0) + "}:m");
  if (victim == 0) {
    std::fprintf(stderr, "no master found for the first library\n");
    return false;
  }
  std::atomic<bool> done{false};
  std::atomic<int64_t> stored{0};
  std::thread writer([&] {
    const auto began = Clock::now();
    for (size_t i = 0; !done; ++i) {
      if (StoreOne(store, names[i % names.size()])) ++stored;
      const auto due = began + std::chrono::microseconds(static_cast<int64_t>(i + 1) * 1000000 / std::max<int64_t>(events, 1));
      std::this_thread::sleep_until(due);
    }
  });
  // Every library appended to live before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(2000, static_cast<int64_t>(names.size()) * 1000 / std::max<int64_t>(events, 1) + 1000)));
  const std::string kill = "scripts/stack kill-redis" + std::to_string(victim) + " '" + clusterDir + "' >/dev/null 2>&1";
  if (std::system(kill.c_str()) != 0) {
    done = true;
    writer.join();
    std::fprintf(stderr, "could not kill redis%d (run from the source tree)\n", victim);
    return false;
  }
  const auto killed = Clock::now();
  FailoverFigures f;
  std::atomic<bool> watched{false};
  std::thread watcher([&] {
    const std::string alive = nodes.at(victim == 1 ? 1 : 0);
    Watch(index, names, prefix, hot, alive, killed, 2.0 * static_cast<double>(index.Settings().LeaseMs) / 1000 + 10,
          atMost, f);
    watched = true;
  });
  const size_t hotN = std::min(static_cast<size_t>(std::max<int64_t>(hot, 0)), names.size());
  const size_t coldN = names.size() - hotN;
  for (size_t turn = 0, nextCold = 0; !watched; ++turn) {
    const size_t i = hotN > 0 && (turn % 2 == 0 || coldN == 0) ? (turn / 2) % hotN : hotN + nextCold++ % coldN;
    const auto asked = Clock::now();
    const bool fromIndex = Ask(index, store, names[i]);
    f.ms.push_back(Since(asked) * 1000);
    if (!fromIndex) ++f.fromStore;
  }
  watcher.join();
  done = true;
  writer.join();
  const auto s = index.Stats();
  if (!f.all)
    std::printf("after redis%d was killed: %zu of %zu libraries served by the index %.0f s after the kill\n", victim, f.served,
                names.size(), atMost);
  std::printf("after redis%d was killed: a library last seen not served by the index at %.1f s (of the %lld hot ones: at %.1f s); "
              "%lld of %zu requests from MongoDB, p50 %.1f ms, p99 %.1f ms, max %.1f ms; %lld snapshots stored live; "
              "%llu snapshots backfilled in all\n",
              victim, f.lastUnserved, static_cast<long long>(hot), f.lastHotUnserved, static_cast<long long>(f.fromStore),
              f.ms.size(), Percentile(f.ms, 50), Percentile(f.ms, 99), Percentile(f.ms, 100),
              static_cast<long long>(stored.load()), static_cast<unsigned long long>(s.Backfilled));
  std::fflush(stdout);
  return f.all;
}

std::vector<std::string> Split(const char* list) {
  std::vector<std::string> out;
  std::stringstream in(list ? list : "");
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t libraries = Arg(argc, argv, "libraries", 2000);
  const int64_t snapshots = Arg(argc, argv, "snapshots", 3);
  const bool failover = Arg(argc, argv, "failover", 0) == 1;
  const char* uri = std::getenv("VORL_MONGO_URI");
  const std::vector<std::string> nodes = Split(std::getenv("VORL_REDIS_CLUSTER"));
  const char* clusterDir = std::getenv("VORL_REDIS_CLUSTER_DIR");
  const char* redis = failover ? (nodes.empty() ? nullptr : nodes[0].c_str()) : std::getenv("VORL_REDIS_ADDR");
  if (!uri || !redis || (failover && (nodes.size() != 6 || !clusterDir))) {
    std::fprintf(stderr, "VORL_MONGO_URI and VORL_REDIS_ADDR are needed (scripts/stack start DIR); with --failover=1,"
                         " VORL_REDIS_CLUSTER and VORL_REDIS_CLUSTER_DIR (scripts/stack start-redis-cluster DIR)\n");
    return 2;
  }
  const std::string tag = "bfmany" + std::to_string(getpid());
  std::string base = uri;
  if (base.empty() || base.back() != '/') base += '/';
  auto [mongo, err] = comm::createMongo(base + tag + "_central?connectTimeoutMS=3000");
  if (err) {
    std::fprintf(stderr, "mongo: %s\n", err.Message().c_str());
    return 1;
  }
  auto store = std::make_shared<db::Store>(std::make_shared<db::MongoDB>(*mongo), db::CountSettings{});
  std::vector<std::string> names;
  const auto seeding = Clock::now();
  const int64_t now = comm::Time::Now().UnixMillis();
  for (int64_t i = 0; i < libraries; ++i) {
    model::Database lib;
    lib.Name = tag + "_" + std::to_string(i);
    lib.Assets = std::vector<model::DbAsset>{{.Id = kDef, .Label = "mesh", .Type = 10}};
    if (auto added = store->AddLibrary(lib); added.err) {
      std::fprintf(stderr, "library %lld: %s\n", static_cast<long long>(i), added.err.Message().c_str());
      return 1;
    }
    std::vector<model::AssetCount> batch;
    for (int64_t k = 0; k < snapshots; ++k) {
      model::AssetCount s;
      s.DefId = kDef;
      s.Count = k + 1;
      s.CreateTime = comm::Time::FromUnixMillis(now - std::min<int64_t>(snapshots, 36000) * 1000 + k * 1000 % 36000000);
      batch.push_back(s);
    }
    if (auto stored = store->AddSnapshots(lib.Name, batch); stored.err) {
      std::fprintf(stderr, "snapshots of %lld: %s\n", static_cast<long long>(i), stored.err.Message().c_str());
      return 1;
    }
    names.push_back(lib.Name);
  }
  std::fprintf(stderr, "seeded %lld libraries in %.1f s\n", static_cast<long long>(libraries), Since(seeding));

  db::HistorySettings settings;
  settings.KeyPrefix = tag + ":";
  settings.LeaseMs = Arg(argc, argv, "lease-ms", 5000);
  const int64_t chunk = Arg(argc, argv, "start-chunk", 0);
  settings.BackfillAtStart = chunk <= 0;
  settings.PrintProgress = Arg(argc, argv, "print", 0) == 1;
  auto index = std::make_shared<db::HistoryIndex>(settings, comm::RedisClient::Options{.Addr = redis});
  store->SetHistory(index, index);
  const auto began = Clock::now();
  index->Start(store.get());
  auto indexed = [&] {
    while (index->BackfillPending() && Since(began) < 3600) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  for (size_t at = 0; chunk > 0 && at < names.size(); at += static_cast<size_t>(chunk)) {
    const auto end = names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), at + static_cast<size_t>(chunk)));
    index->Backfill(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(at), end));
    indexed();
  }
  indexed();
  const double seconds = Since(began);
  int64_t vouched = 0;
  for (const auto& name : names) vouched += index->Read(name, now - 3600000, now + 3600000).Used ? 1 : 0;
  int rc = vouched == libraries ? 0 : 1;
  std::printf("libraries %lld, snapshots each %lld, lease %lld ms: backfilled in %.1f s, %lld vouched for\n",
              static_cast<long long>(libraries), static_cast<long long>(snapshots),
              static_cast<long long>(settings.LeaseMs), seconds, static_cast<long long>(vouched));
  std::fflush(stdout);
  if (Arg(argc, argv, "restart", 0) == 1 && !RestartRun(*index, *store, names, settings.LeaseMs)) rc = 1;
  if (failover && !FailoverRun(*index, *store, names, nodes, clusterDir, Arg(argc, argv, "events", 100),
                               Arg(argc, argv, "hot", 10), static_cast<double>(Arg(argc, argv, "watch-max", 1800))))
    rc = 1;
  index->Stop();

  auto client = mongo->Client->Pop();
  names.push_back(tag + "_central");
  for (const auto& name : names) {
    mongoc_database_t* d = mongoc_client_get_database(client.get(), name.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }
  return rc;
}
