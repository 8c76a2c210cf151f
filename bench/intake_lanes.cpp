// The plain intake against the store's own bulk insert rate, and events of
// unknown libraries against good ones, on the stack's NATS and MongoDB. One
// library of 8 definitions (50 documents each) among `libraries` others
// (default 100) in the central collection.
//
//   eval "$(scripts/stack start DIR)"; build/bench/bench_intake_lanes [events [libraries [subjects]]]
//
// - store: `events` snapshot documents inserted 1,000 a request (the
//   ceiling), in documents a second;
// - plain: `events` events spread over the 8 definitions and both subjects
//   (`subjects` 1: all on "asset.added"), published at once, until every
//   snapshot is stored, in events a second;
//   five rounds of both in turns, and the ratio of the medians;
// - unknown: 3,000 events naming libraries that do not exist, then one good
//   event; against 3,000 good events, then one good event: how long after
//   the first publish the last event is stored.
//
// The service's lines go to /dev/null (or the file VORL_BENCH_LINES names);
// the figures to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "comm/nats_config_mongo.h"
#include "comm/output.h"
#include "db/db.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "db/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefinitions = 8;
constexpr int kAssetsInDefinition = 50;
constexpr int kUnknown = 3000;
constexpr int kRounds = 5;

// Counts the snapshot lines the count action prints after each insert, and
// notes when the snapshot of definition "last" was printed.
class Handled {
 public:
  Handled() {
    comm::AddOutputListener([this](std::string_view text) {
      for (size_t at = text.find("action add data =>"); at != std::string_view::npos;
           at = text.find("action add data =>", at + 1)) {
        std::lock_guard lock(mu_);
        ++n_;
        if (text.substr(at, 200).find("\"last\"") != std::string_view::npos) last_ = Clock::now();
        cv_.notify_all();
      }
    });
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int64_t n, std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return n_ >= n; });
  }
  Clock::time_point Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  Clock::time_point last_{};
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_intake_lanes: %s\n", why.c_str());
  std::_Exit(2);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Event(const std::string& defId, const std::string& dbId) {
  return comm::ToJson(model::AssetEvent{.DefId = defId, .DbId = dbId, .Api = "upload"}).value;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int others = argc > 2 ? std::atoi(argv[2]) : 100;
  const int spread = argc > 3 && std::atoi(argv[3]) == 1 ? 1 : 2;
  const char* natsUrl = std::getenv("VORL_NATS_URL");
  const char* mongoUri = std::getenv("VORL_MONGO_URI");
  if (!natsUrl || !*natsUrl || !mongoUri || !*mongoUri || events <= 0)
    return Fail("VORL_NATS_URL and VORL_MONGO_URI must name a running stack: eval \"$(scripts/stack start DIR)\"");
  // The lines go where VORL_BENCH_LINES names (a file, as a service's log),
  // else to /dev/null.
  const char* lines = std::getenv("VORL_BENCH_LINES");
  int out = ::open(lines && *lines ? lines : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return Fail("cannot redirect standard output");
  ::close(out);

  const std::string suffix = std::to_string(::getpid());
  const std::string central = "bench_lanes_central_" + suffix, lib = "bench_lanes_lib_" + suffix,
                    ceiling = "bench_lanes_ceiling_" + suffix;
  std::string base = mongoUri;
  if (!base.ends_with('/')) base += '/';
  auto [record, err] = comm::createMongo(base + central + "?connectTimeoutMS=3000&serverSelectionTimeoutMS=5000");
  if (err) return Fail("MongoDB at " + base + ": " + err.Message());
  auto mongo = std::make_shared<db::MongoDB>(*record);
  db::SetMongoClient(mongo);
  repo::RepoSession ctx{nullptr, mongo};
  db::Store store(mongo, {});

  model::Database library{.Id = comm::ObjectId::Generate(), .Name = lib, .Assets = std::vector<model::DbAsset>{}};
  for (int d = 0; d < kDefinitions; ++d) {
    const std::string coll = "defs" + std::to_string(d);
    library.Assets->push_back({.Id = "def" + std::to_string(d), .Type = model::kTypeMesh, .Collection = coll});
    for (int i = 0; i < kAssetsInDefinition; ++i)
      if (auto [id, e] = repo::RepoDbAddDoc(ctx, lib, coll, repo::Map{{"n", i}}); e) return Fail(e.Message());
  }
  library.Assets->push_back({.Id = "last", .Type = model::kTypeMesh, .Collection = "defs0"});
  if (auto [id, e] = store.AddLibrary(library); e) return Fail("seeding the library: " + e.Message());
  for (int i = 0; i < others; ++i) {
    model::Database other{.Id = comm::ObjectId::Generate(), .Name = lib + "_other" + std::to_string(i),
                          .Assets = library.Assets};
    if (auto [id, e] = store.AddLibrary(other); e) return Fail("seeding the libraries: " + e.Message());
  }

  conf::AppConf app;
  app.Nats.Url = natsUrl;
  app.Nats.MaxReconnect = -1;
  auto gate = std::make_shared<bus::DatabaseGate>();
  gate->Open(mongo);
  auto bus = bus::NewNatsBus(app, std::make_shared<bus::Intake>(app.Nats, gate));
  natsConnection* pub = nullptr;
  if (natsConnection_ConnectTo(&pub, natsUrl) != NATS_OK) return Fail("publisher cannot connect");
  if (natsConnection_FlushTimeout(bus->Connection(), 5000) != NATS_OK) return Fail("no subscriptions");
  Handled handled;
  const char* subjects[] = {"asset.added", "asset.removed"};
  const std::string id = library.Id.Hex();
  std::vector<std::string> good;
  for (int d = 0; d < kDefinitions; ++d) good.push_back(Event("def" + std::to_string(d), id));

  // The store's ceiling and the plain intake, in turns; the medians.
  std::vector<double> storeRates, plainRates;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<model::AssetCount> docs(1000);
    auto t0 = Clock::now();
    for (int done = 0; done < events; done += 1000) {
      docs.resize(std::min(1000, events - done));
      for (auto& d : docs) d = {.DefId = "def1", .Count = 50, .CreateTime = comm::Time::Now()};
      if (auto stored = store.AddSnapshots(ceiling, docs); stored.err) return Fail(stored.err.Message());
    }
    storeRates.push_back(events / Seconds(Clock::now() - t0));

    int64_t target = handled.Count() + events;
    t0 = Clock::now();
    for (int i = 0; i < events; ++i)
      natsConnection_Publish(pub, subjects[i % spread], good[i % kDefinitions].data(),
                             static_cast<int>(good[i % kDefinitions].size()));
    natsConnection_FlushTimeout(pub, 10000);
    if (!handled.WaitFor(target, std::chrono::seconds(300))) return Fail("the plain intake did not store every event");
    plainRates.push_back(events / Seconds(Clock::now() - t0));
    std::fprintf(stderr, "round %d: store %.0f documents a second (1,000 a request), plain intake %.0f events a second\n",
                 round + 1, storeRates.back(), plainRates.back());
  }
  const double storeRate = Median(storeRates), plainRate = Median(plainRates);
  std::fprintf(stderr, "median: store %.0f a second, plain intake %.0f a second = %.2f of the store (%d events, %s)\n",
               storeRate, plainRate, plainRate / storeRate, events, spread == 1 ? "one subject" : "both subjects");

  // A good event behind 3,000 others, good or of unknown libraries.
  const std::string last = Event("last", id);
  for (bool unknown : {false, true}) {
    std::vector<std::string> before;
    for (int i = 0; i < kUnknown; ++i)
      before.push_back(unknown ? Event("def0", comm::ObjectId::Generate().Hex()) : good[i % kDefinitions]);
    const int64_t target = handled.Count() + (unknown ? 0 : kUnknown) + 1;
    const auto t0 = Clock::now();
    for (const auto& e : before) natsConnection_Publish(pub, "asset.added", e.data(), static_cast<int>(e.size()));
    natsConnection_Publish(pub, "asset.added", last.data(), static_cast<int>(last.size()));
    natsConnection_FlushTimeout(pub, 10000);
    if (!handled.WaitFor(target, std::chrono::seconds(300))) return Fail("the last event was not stored");
    std::fprintf(stderr, "a good event behind %d events of %s: stored %.2f s after the first publish\n", kUnknown,
                 unknown ? "unknown libraries" : "good ones", Seconds(handled.Last() - t0));
  }

  auto client = mongo->Client->Pop();
  for (const auto& name : {central, lib, ceiling}) {
    mongoc_database_t* d = mongoc_client_get_database(client.get(), name.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }
  std::_Exit(0);
}
