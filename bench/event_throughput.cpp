// Asset events handled per second, end to end: events published on the stack's
// NATS, handled by the service's bus (library lookup, count, snapshot insert
// into the stack's MongoDB, the diagnostic lines), until every snapshot is
// stored. Three intake modes side by side: each instance on its own
// (plain), three instances sharing a queue group (shared), and one instance
// on a durable JetStream stream (durable; acknowledged after each store).
//
//   eval "$(scripts/stack start DIR)"; build/bench/bench_event_throughput
//
// The service's diagnostic lines go to /dev/null; the results to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

namespace {

constexpr int kEventsPerIteration = 500;
constexpr int kAssetsInDefinition = 50;

struct Stack {
  std::shared_ptr<db::MongoDB> mongo;
  repo::RepoSession ctx;
  std::string central, lib, libraryId, natsUrl, stream;
  natsConnection* pub = nullptr;
};
Stack g;

enum Mode { kPlain, kShared, kDurable };
constexpr int kSharedInstances = 3;

// The buses of the mode being measured; the subscriptions of the previous
// mode are removed before the next one subscribes.
struct Instances {
  int mode = -1;
  std::vector<std::shared_ptr<bus::Intake>> intakes;
  std::vector<std::shared_ptr<comm::NatsBus>> buses;
};
Instances g_instances;

std::string SwitchMode(int mode) {
  if (g_instances.mode == mode) return {};
  for (auto& intake : g_instances.intakes)
    for (natsSubscription* sub : intake->Subscriptions()) natsSubscription_Unsubscribe(sub);
  for (auto& b : g_instances.buses) natsConnection_FlushTimeout(b->Connection(), 5000);
  g_instances.intakes.clear();
  g_instances.mode = mode;
  conf::AppConf app;
  app.Nats.Url = g.natsUrl;
  app.Nats.MaxReconnect = -1;
  app.Nats.ReconnDelaySecond = 1;
  if (mode == kShared) app.Nats.Queue = "bench-intake";
  if (mode == kDurable) app.Nats.Stream = g.stream;
  auto gate = std::make_shared<bus::DatabaseGate>();
  gate->Open(g.mongo);
  for (int i = 0; i < (mode == kShared ? kSharedInstances : 1); ++i) {
    auto intake = std::make_shared<bus::Intake>(app.Nats, gate);
    auto b = bus::NewNatsBus(app, intake);
    if (natsConnection_FlushTimeout(b->Connection(), 5000) != NATS_OK) return "NATS did not confirm the subscriptions";
    if (mode == kDurable) std::thread([b] { b->Run(); }).detach();
    g_instances.intakes.push_back(intake);
    g_instances.buses.push_back(b);
  }
  return {};
}

// Counts the snapshot lines the count action prints after each insert.
class Handled {
 public:
  Handled() {
    comm::AddOutputListener([this](std::string_view text) {
      if (!text.starts_with("action add data =>")) return;
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    });
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};
Handled* g_handled = nullptr;

// state.range(0): the intake mode; state.range(1): the number of subjects the
// events are spread over (1: all "asset.added"; 2: alternately "asset.added"
// and "asset.removed", which a plain or shared instance handles in parallel).
void BM_EventIntake(benchmark::State& state) {
  const char* subjects[] = {"asset.added", "asset.removed"};
  if (std::string err = SwitchMode(static_cast<int>(state.range(0))); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int spread = static_cast<int>(state.range(1));
  std::string event = comm::ToJson(model::AssetEvent{.DefId = "mesh", .DbId = g.libraryId, .Api = "upload"}).value;
  auto stored = [] { return repo::RepoDbCountDoc(g.ctx, g.lib, "assetcount"); };
  int64_t expected = stored().value;

  for (auto _ : state) {
    int64_t target = g_handled->Count() + kEventsPerIteration;
    for (int i = 0; i < kEventsPerIteration; ++i)
      natsConnection_Publish(g.pub, subjects[i % spread], event.data(), static_cast<int>(event.size()));
    natsConnection_FlushTimeout(g.pub, 10000);
    if (!g_handled->WaitFor(target)) {
      state.SkipWithError("events were not handled within 60 s");
      return;
    }
    expected += kEventsPerIteration;
  }
  auto [count, err] = stored();
  if (err || count != expected) {
    state.SkipWithError(("stored snapshots: " + std::to_string(count) + ", expected " + std::to_string(expected) +
                         (err ? " (" + err.Message() + ")" : std::string()))
                            .c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEventsPerIteration), benchmark::Counter::kIsRate);
  state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_EventIntake)
    ->ArgNames({"mode", "subjects"})
    ->Args({kPlain, 1})
    ->Args({kPlain, 2})
    ->Args({kShared, 2})
    ->Args({kDurable, 2})
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_event_throughput: %s\n", why.c_str());
  return 2;
}

void DropStream() {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, g.pub, nullptr) != NATS_OK) return;
  js_DeleteStream(js, g.stream.c_str(), nullptr, nullptr);
  jsCtx_Destroy(js);
}

void DropDatabases() {
  auto client = g.mongo->Client->Pop();
  for (const auto& name : {g.central, g.lib}) {
    mongoc_database_t* d = mongoc_client_get_database(client.get(), name.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* natsUrl = std::getenv("VORL_NATS_URL");
  const char* mongoUri = std::getenv("VORL_MONGO_URI");
  if (!natsUrl || !*natsUrl || !mongoUri || !*mongoUri)
    return Fail("VORL_NATS_URL and VORL_MONGO_URI must name a running stack: eval \"$(scripts/stack start DIR)\"");

  // The service's lines are part of the work measured, not of the report.
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return Fail("cannot silence standard output");
  ::close(devnull);

  std::string suffix = std::to_string(::getpid());
  g.central = "bench_central_" + suffix;
  g.lib = "bench_lib_" + suffix;
  std::string base = mongoUri;
  if (!base.ends_with('/')) base += '/';
  try {
    auto [record, err] = comm::createMongo(base + g.central + "?connectTimeoutMS=3000&serverSelectionTimeoutMS=5000");
    if (err) return Fail("MongoDB at " + base + ": " + err.Message());
    g.mongo = std::make_shared<db::MongoDB>(*record);
    g.ctx = {comm::Context::Make(), g.mongo};

    model::Database library{.Id = comm::ObjectId::Generate(),
                            .Name = g.lib,
                            .Assets = std::vector<model::DbAsset>{
                                {.Id = "mesh", .Type = model::kTypeMesh, .Collection = "meshes"}}};
    if (auto [id, err] = repo::RepoDbAddDoc(g.ctx, "", "database", library); err)
      return Fail("seeding the library: " + err.Message());
    g.libraryId = library.Id.Hex();
    for (int i = 0; i < kAssetsInDefinition; ++i)
      if (auto [id, err] = repo::RepoDbAddDoc(g.ctx, g.lib, "meshes", repo::Map{{"n", i}}); err)
        return Fail("seeding the assets: " + err.Message());
    db::SetMongoClient(g.mongo);

    g.natsUrl = natsUrl;
    g.stream = "BENCH_EVENTS_" + suffix;
    if (natsConnection_ConnectTo(&g.pub, natsUrl) != NATS_OK) return Fail(std::string("publisher cannot connect to ") + natsUrl);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }

  Handled handled;
  g_handled = &handled;
  std::cerr << "cores: " << std::thread::hardware_concurrency() << "\n";
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  DropStream();
  DropDatabases();
  benchmark::Shutdown();
  // The running bus and its delivery threads live until the process ends.
  std::_Exit(0);
}
