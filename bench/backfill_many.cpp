// The history index's start-up backfill over many small libraries, in one
// run against the stack (eval "$(scripts/stack start DIR)"): --libraries
// libraries of --snapshots snapshots each are made in the central
// collection, then an index with BackfillAtStart and a lease of --lease-ms
// (the default lease: 5000) backfills them all; the figures are the time
// until no backfill is queued or running, and how many libraries its index
// then vouches for.
//
//   build/bench/bench_backfill_many [--libraries=2000] [--snapshots=3] [--lease-ms=5000]
//     [--restart=0]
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
// The snapshots of a library lie over its last --snapshots seconds (at most
// ten hours back).
// The databases it made are dropped at the end. On the embedded store
// (FerretDB on SQLite) every library holds open files of its own: about
// 2,000 libraries fit under 20,000 descriptors.

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comm/nats_config_mongo.h"
#include "comm/redis_client.h"
#include "db/history_index.h"
#include "db/model/database.h"
#include "db/store.h"

namespace {

int64_t Arg(int argc, char** argv, const std::string& name, int64_t fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::strtoll(argv[i] + prefix.size(), nullptr, 10);
  return fallback;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t libraries = Arg(argc, argv, "libraries", 2000);
  const int64_t snapshots = Arg(argc, argv, "snapshots", 3);
  const char* uri = std::getenv("VORL_MONGO_URI");
  const char* redis = std::getenv("VORL_REDIS_ADDR");
  if (!uri || !redis) {
    std::fprintf(stderr, "VORL_MONGO_URI and VORL_REDIS_ADDR are needed (scripts/stack start DIR)\n");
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
  const auto seeding = std::chrono::steady_clock::now();
  const int64_t now = comm::Time::Now().UnixMillis();
  for (int64_t i = 0; i < libraries; ++i) {
    model::Database lib;
    lib.Name = tag + "_" + std::to_string(i);
    lib.Assets = std::vector<model::DbAsset>{{.Id = "62aa00000000000000000001", .Label = "mesh", .Type = 10}};
    if (auto added = store->AddLibrary(lib); added.err) {
      std::fprintf(stderr, "library %lld: %s\n", static_cast<long long>(i), added.err.Message().c_str());
      return 1;
    }
    std::vector<model::AssetCount> batch;
    for (int64_t k = 0; k < snapshots; ++k) {
      model::AssetCount s;
      s.DefId = "62aa00000000000000000001";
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
  settings.BackfillAtStart = true;
  auto index = std::make_shared<db::HistoryIndex>(settings, comm::RedisClient::Options{.Addr = redis});
  store->SetHistory(index, index);
  const auto began = std::chrono::steady_clock::now();
  index->Start(store.get());
  while (index->BackfillPending() && Since(began) < 3600) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double seconds = Since(began);
  int64_t vouched = 0;
  for (const auto& name : names) vouched += index->Read(name, now - 3600000, now + 3600000).Used ? 1 : 0;
  int rc = vouched == libraries ? 0 : 1;
  if (Arg(argc, argv, "restart", 0) == 1) {
    // One live snapshot a library first: this instance has appended to each.
    for (const auto& name : names) {
      model::AssetCount s;
      s.DefId = "62aa00000000000000000001";
      s.Count = 1;
      s.CreateTime = comm::Time::Now();
      (void)store->AddSnapshots(name, {s});
    }
    const char* stack = std::getenv("VORL_STACK_DIR");
    comm::RedisClient admin(comm::RedisClient::Options{.Addr = redis});
    auto saved = admin.Command({"SAVE"});
    const std::string restart = std::string("scripts/stack restart-redis '") + (stack ? stack : "") + "' >/dev/null";
    if (!stack || saved.err || std::system(restart.c_str()) != 0) {
      std::fprintf(stderr, "could not save and restart Redis (VORL_STACK_DIR, run from the source tree)\n");
      return 1;
    }
    const auto restarted = std::chrono::steady_clock::now();
    std::vector<double> ms;
    bool all = false;
    double lastStore = 0;
    int64_t fromStore = 0;
    const double atLeast = 2.0 * static_cast<double>(settings.LeaseMs) / 1000;
    while ((!all || Since(restarted) < atLeast) && Since(restarted) < 1800) {
      all = true;
      for (const auto& name : names) {
        const auto asked = std::chrono::steady_clock::now();
        if (!index->Read(name, now - 3600000, now).Used) {
          all = false;
          int64_t rows = 0;
          (void)store->EachSnapshot(nullptr, name, comm::Time::FromUnixMillis(now - 3600000), comm::Time::FromUnixMillis(now),
                                    [&rows](const bson_t*) {
                                      ++rows;
                                      return comm::Error();
                                    });
          lastStore = Since(restarted);
          ++fromStore;
        }
        ms.push_back(Since(asked) * 1000);
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("after a restart: the last request read from MongoDB at %.1f s; %lld of %zu requests from MongoDB, p99 %.1f ms\n",
                lastStore, static_cast<long long>(fromStore), ms.size(), ms.empty() ? 0.0 : ms[ms.size() * 99 / 100]);
    if (!all) rc = 1;
  }
  index->Stop();
  std::printf("libraries %lld, snapshots each %lld, lease %lld ms: backfilled in %.1f s, %lld vouched for\n",
              static_cast<long long>(libraries), static_cast<long long>(snapshots),
              static_cast<long long>(settings.LeaseMs), seconds, static_cast<long long>(vouched));

  auto client = mongo->Client->Pop();
  names.push_back(tag + "_central");
  for (const auto& name : names) {
    mongoc_database_t* d = mongoc_client_get_database(client.get(), name.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }
  return rc;
}
