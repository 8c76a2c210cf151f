// Asset events handled per second, end to end, against the store's own bulk
// insert rate measured in the same run: 20,000 events over 8 small
// definitions (50 documents each), one instance, until every snapshot is
// stored. Plain (published at once), shared (the same in a queue group) and
// durable (all 20,000 already in the stream when the instance starts); then
// the latency of one event on an idle intake, publish to stored, for each.
//
//   eval "$(scripts/stack start DIR)"; build/bench/bench_event_throughput [--events N] [--peer OTHER] [--report FILE]
//   build/bench/bench_event_throughput --durable-by-turns
//
// --events N (a multiple of 1,000) in place of 20,000; the outside client's
// bulk insert of as many documents is the second ceiling, beside the
// store's own measure, and the same into a collection with the createTime
// index the third.
// --modes LIST (of plain, shared, durable) measures only those intakes.
// --peer runs OTHER (this benchmark built from another tree) on the same
// stack before this one, and prints both side by side. --report writes the
// figures as "key value" lines to FILE. --durable-by-turns measures single
// events on the idle durable intake only, one event per pull request and
// batched by turns, three times each. The service's diagnostic lines go to
// /dev/null; the results to standard error.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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

using Clock = std::chrono::steady_clock;

int kEvents = 20'000;  // --events
constexpr int kDefinitions = 8;
constexpr int kAssetsInDefinition = 50;
constexpr int kStoreBatch = 1'000;
constexpr int kLatencySamples = 500;
constexpr auto kWaitLimit = std::chrono::seconds(180);
constexpr auto kStallLimit = std::chrono::seconds(15);

struct Stack {
  std::shared_ptr<db::MongoDB> mongo;
  repo::RepoSession ctx;
  std::string central, lib, libraryId, natsUrl, stream;
  natsConnection* pub = nullptr;
  std::vector<std::string> events;  // one per definition
};
Stack g;

// Counts the snapshot lines the count action prints after each insert, with
// the time of the latest.
class Handled {
 public:
  Handled() {
    comm::AddOutputListener([this](std::string_view text) {
      if (!text.starts_with("action add data =>")) return;
      std::lock_guard lock(mu_);
      ++n_;
      last_ = Clock::now();
      cv_.notify_all();
    });
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // The time the n-th line was printed; nullopt past the wait limit, or
  // once no line came for kStallLimit.
  std::optional<Clock::time_point> WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + kWaitLimit;
    while (n_ < n) {
      const int64_t seen = n_;
      const auto until = std::min(deadline, Clock::now() + kStallLimit);
      cv_.wait_until(lock, until, [&] { return n_ >= n; });
      if (n_ < n && (n_ == seen || Clock::now() >= deadline)) return std::nullopt;
    }
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  Clock::time_point last_;
};
Handled* g_handled = nullptr;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t StoredSnapshots() { return repo::RepoDbCountDoc(g.ctx, g.lib, "assetcount").value; }

// The store's ceiling: snapshot-like documents inserted kStoreBatch a request.
std::optional<double> StoreRate() {
  auto client = g.mongo->Client->Pop();
  mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), g.lib.c_str(), "bench_store");
  static bson_t* docs[kStoreBatch];
  for (bson_t*& d : docs) d = bson_new();
  bool ok = true;
  const auto t0 = Clock::now();
  for (int done = 0; ok && done < kEvents; done += kStoreBatch) {
    for (int i = 0; i < kStoreBatch; ++i) {
      bson_t* d = docs[i];
      bson_reinit(d);
      BSON_APPEND_UTF8(d, "defId", ("def" + std::to_string(i % kDefinitions)).c_str());
      BSON_APPEND_INT32(d, "count", kAssetsInDefinition);
      BSON_APPEND_DATE_TIME(d, "createTime", static_cast<int64_t>(std::time(nullptr)) * 1000);
    }
    bson_error_t err;
    ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), kStoreBatch, nullptr, nullptr, &err);
    if (!ok) std::fprintf(stderr, "store insert: %s\n", err.message);
  }
  const auto t1 = Clock::now();
  for (bson_t* d : docs) bson_destroy(d);
  mongoc_collection_drop(coll, nullptr);
  mongoc_collection_destroy(coll);
  if (!ok) return std::nullopt;
  return kEvents / Seconds(t1 - t0);
}

// The ceiling as a user of the store would measure it: another process, a
// client of its own, inserting `docs` snapshot-like documents kStoreBatch a
// request into a fresh collection (`indexed`: with the ascending createTime
// index the service keeps on its snapshots). Run as `--client-inserts N` by
// ClientRate.
int ClientInserts(const char* mongoUri, int docs, bool indexed) {
  mongoc_init();
  mongoc_log_set_handler(nullptr, nullptr);
  mongoc_client_t* client = mongoc_client_new(mongoUri);
  if (!client) return 1;
  const std::string db = "bench_client_" + std::to_string(::getpid());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "assetcount");
  if (indexed) {
    bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8("assetcount"), "indexes", "[", "{", "key", "{", "createTime",
                           BCON_INT32(1), "}", "name", BCON_UTF8("createTime_1"), "}", "]");
    bson_error_t err;
    const bool made = mongoc_collection_write_command_with_opts(coll, cmd, nullptr, nullptr, &err);
    bson_destroy(cmd);
    if (!made) {
      std::fprintf(stderr, "client index: %s\n", err.message);
      return 1;
    }
  }
  static bson_t* batch[kStoreBatch];
  for (bson_t*& d : batch) d = bson_new();
  bool ok = true;
  const auto t0 = Clock::now();
  for (int done = 0; ok && done < docs; done += kStoreBatch) {
    const int n = std::min(kStoreBatch, docs - done);
    for (int i = 0; i < n; ++i) {
      bson_reinit(batch[i]);
      BSON_APPEND_UTF8(batch[i], "defId", ("def" + std::to_string(i % kDefinitions)).c_str());
      BSON_APPEND_INT64(batch[i], "count", kAssetsInDefinition);
      BSON_APPEND_DATE_TIME(batch[i], "createTime", static_cast<int64_t>(std::time(nullptr)) * 1000);
    }
    bson_error_t err;
    ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(batch), n, nullptr, nullptr, &err);
    if (!ok) std::fprintf(stderr, "client insert: %s\n", err.message);
  }
  const auto t1 = Clock::now();
  for (bson_t* d : batch) bson_destroy(d);
  mongoc_collection_destroy(coll);
  mongoc_database_t* database = mongoc_client_get_database(client, db.c_str());
  mongoc_database_drop(database, nullptr);
  mongoc_database_destroy(database);
  mongoc_client_destroy(client);
  if (!ok) return 1;
  std::printf("%f\n", docs / Seconds(t1 - t0));
  return 0;
}

std::string g_self;  // this program, for ClientRate

std::optional<double> ClientRate(const char* mongoUri, int docs, bool indexed) {
  const std::string cmd = "'" + g_self + "' --client-inserts" + (indexed ? "-indexed " : " ") + std::to_string(docs) +
                          " '" + mongoUri + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  double rate = 0;
  const bool read = std::fscanf(p, "%lf", &rate) == 1;
  if (::pclose(p) != 0 || !read) return std::nullopt;
  return rate;
}

enum Mode { kPlain, kShared, kDurable };
const char* kModeNames[] = {"plain", "shared", "durable"};

// One instance of the intake in `mode`; the one before it stops taking events.
struct Instance {
  std::shared_ptr<bus::Intake> intake;
  std::shared_ptr<comm::NatsBus> bus;
};
Instance g_instance;

void StopInstance() {
  if (!g_instance.intake) return;
  for (natsSubscription* sub : g_instance.intake->Subscriptions()) natsSubscription_Unsubscribe(sub);
  natsConnection_FlushTimeout(g_instance.bus->Connection(), 5000);
}

// The durable intake's events per pull request (0: its default); a tree
// without the setting ignores it.
int64_t g_fetchBatch = 0;
template <class Nats>
void SetFetchBatch(Nats& nats, int64_t n) {
  if constexpr (requires { nats.FetchBatch; }) nats.FetchBatch = n;
}

std::string Start(Mode mode) {
  StopInstance();
  // A durable instance before this one stops taking events.
  if (g_instance.bus && mode == kDurable) g_instance.bus->Quit();
  conf::AppConf app;
  SetFetchBatch(app.Nats, g_fetchBatch);
  app.Nats.Url = g.natsUrl;
  app.Nats.MaxReconnect = -1;
  app.Nats.ReconnDelaySecond = 1;
  if (mode == kShared) app.Nats.Queue = "bench-intake";
  if (mode == kDurable) app.Nats.Stream = g.stream;
  auto gate = std::make_shared<bus::DatabaseGate>();
  gate->Open(g.mongo);
  g_instance.intake = std::make_shared<bus::Intake>(app.Nats, gate);
  g_instance.bus = bus::NewNatsBus(app, g_instance.intake);
  if (natsConnection_FlushTimeout(g_instance.bus->Connection(), 5000) != NATS_OK)
    return "NATS did not confirm the subscriptions";
  // The bus runs (and its watcher with it) until the process ends.
  if (mode == kDurable) std::thread([b = g_instance.bus] { b->Run(); }).detach();
  return {};
}

void PublishEvents(int n) {
  for (int i = 0; i < n; ++i) {
    const std::string& e = g.events[i % kDefinitions];
    natsConnection_Publish(g.pub, "asset.added", e.data(), static_cast<int>(e.size()));
  }
  natsConnection_FlushTimeout(g.pub, 10000);
}

// The durable intake's backlog: every event in the stream, acknowledged by it.
std::string FillStream() {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, g.pub, nullptr) != NATS_OK) return "no JetStream";
  std::unique_ptr<jsCtx, decltype(&jsCtx_Destroy)> hold(js, &jsCtx_Destroy);
  if (comm::Error err = bus::EnsureAssetStream(js, g.stream, 1)) return "stream: " + err.Message();
  for (int i = 0; i < kEvents; ++i) {
    const std::string& e = g.events[i % kDefinitions];
    if (js_PublishAsync(js, "asset.added", e.data(), static_cast<int>(e.size()), nullptr) != NATS_OK)
      return "publish into the stream failed";
  }
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = 60'000;
  if (js_PublishAsyncComplete(js, &opts) != NATS_OK) return "the stream did not acknowledge the backlog";
  return {};
}

uint64_t StreamMessages() {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, g.pub, nullptr) != NATS_OK) return UINT64_MAX;
  jsStreamInfo* si = nullptr;
  uint64_t n = UINT64_MAX;
  if (js_GetStreamInfo(&si, js, g.stream.c_str(), nullptr, nullptr) == NATS_OK) {
    n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  return n;
}

using Report = std::map<std::string, double>;

// kEvents events, from the first publish (plain, shared) or the start of the
// instance (durable) to the last snapshot stored.
std::string Throughput(Mode mode, Report& r) {
  const std::string name = kModeNames[mode];
  StopInstance();
  const int64_t before = StoredSnapshots();
  const int64_t target = g_handled->Count() + kEvents;
  Clock::time_point t0;
  if (mode == kDurable) {
    if (std::string err = FillStream(); !err.empty()) return err;
    t0 = Clock::now();
    if (std::string err = Start(mode); !err.empty()) return err;
  } else {
    if (std::string err = Start(mode); !err.empty()) return err;
    t0 = Clock::now();
    PublishEvents(kEvents);
  }
  auto t1 = g_handled->WaitFor(target);
  if (!t1)
    return name + ": not every event was handled within the wait limit: " +
           std::to_string(g_handled->Count() - (target - kEvents)) + " printed, " +
           std::to_string(StoredSnapshots() - before) + " stored, " +
           std::to_string(g_instance.bus->DroppedMessages()) + " dropped by the client, " +
           std::to_string(comm::OutputLinesDropped()) + " printed lines dropped";
  const int64_t stored = StoredSnapshots() - before;
  if (stored != kEvents) return name + ": " + std::to_string(stored) + " snapshots stored of " + std::to_string(kEvents);
  r[name + ".events_per_s"] = kEvents / Seconds(*t1 - t0);
  if (mode == kDurable) {
    // Every event acknowledged: the work queue empties.
    const auto deadline = Clock::now() + kWaitLimit;
    while (StreamMessages() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (StreamMessages() != 0) return "durable: the stream still holds events";
    r["durable.acked_s"] = Seconds(Clock::now() - t0);
  }
  return {};
}

// One event at a time on the idle intake of the running instance.
std::string Latency(Mode mode, Report& r) {
  const std::string name = kModeNames[mode];
  // The store settles after the burst before.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> ms;
  for (int i = 0; i < kLatencySamples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t target = g_handled->Count() + 1;
    const auto t0 = Clock::now();
    PublishEvents(1);
    auto t1 = g_handled->WaitFor(target);
    if (!t1) return name + ": a single event was not handled";
    ms.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  r[name + ".p50_ms"] = ms[ms.size() / 2];
  r[name + ".p99_ms"] = ms[ms.size() * 99 / 100];
  return {};
}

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

std::string Seed(const char* mongoUri) {
  const std::string suffix = std::to_string(::getpid());
  g.central = "bench_central_" + suffix;
  g.lib = "bench_lib_" + suffix;
  std::string base = mongoUri;
  if (!base.ends_with('/')) base += '/';
  auto [record, err] = comm::createMongo(base + g.central + "?connectTimeoutMS=3000&serverSelectionTimeoutMS=5000");
  if (err) return "MongoDB at " + base + ": " + err.Message();
  g.mongo = std::make_shared<db::MongoDB>(*record);
  g.ctx = {comm::Context::Make(), g.mongo};
  model::Database library{.Id = comm::ObjectId::Generate(), .Name = g.lib};
  std::vector<model::DbAsset> assets;
  for (int d = 0; d < kDefinitions; ++d) {
    const std::string def = "def" + std::to_string(d);
    assets.push_back({.Id = def, .Type = model::kTypeMesh, .Collection = "items_" + def});
    for (int i = 0; i < kAssetsInDefinition; ++i)
      if (auto [id, err] = repo::RepoDbAddDoc(g.ctx, g.lib, "items_" + def, repo::Map{{"n", i}}); err)
        return "seeding the assets: " + err.Message();
  }
  library.Assets = assets;
  if (auto [id, err] = repo::RepoDbAddDoc(g.ctx, "", "database", library); err)
    return "seeding the library: " + err.Message();
  g.libraryId = library.Id.Hex();
  for (const auto& a : assets)
    g.events.push_back(comm::ToJson(model::AssetEvent{.DefId = a.Id, .DbId = g.libraryId, .Api = "upload"}).value);
  db::SetMongoClient(g.mongo);
  g.stream = "BENCH_EVENTS_" + suffix;
  if (natsConnection_ConnectTo(&g.pub, g.natsUrl.c_str()) != NATS_OK) return "publisher cannot connect to " + g.natsUrl;
  return {};
}

// Single events on the idle durable intake, one event per pull request and
// batched by turns in one process: the batching's own effect on latency.
std::string DurableLatencyByTurns(Report& r) {
  if (std::string err = Throughput(kDurable, r); !err.empty()) return err;
  for (int round = 0; round < 6; ++round) {
    g_fetchBatch = round % 2 == 0 ? 1 : 0;
    if (std::string err = Start(kDurable); !err.empty()) return err;
    if (std::string err = Latency(kDurable, r); !err.empty()) return err;
    std::fprintf(stderr, "durable single, %s: p50 %.2f ms, p99 %.2f ms\n",
                 g_fetchBatch == 1 ? "one per request" : "batched        ", r["durable.p50_ms"], r["durable.p99_ms"]);
  }
  return {};
}

// --modes: the intakes measured (all when empty).
std::string g_modes;

std::string RunAll(Report& r, const char* mongoUri) {
  auto store = StoreRate();
  if (!store) return "the store's bulk insert failed";
  r["store.docs_per_s"] = *store;
  auto client = ClientRate(mongoUri, kEvents, false);
  if (!client) return "the client's bulk insert failed";
  r["client.docs_per_s"] = *client;
  auto indexed = ClientRate(mongoUri, kEvents, true);
  if (!indexed) return "the client's bulk insert with the index failed";
  r["indexed.docs_per_s"] = *indexed;
  for (Mode m : {kPlain, kShared, kDurable}) {
    if (!g_modes.empty() && g_modes.find(kModeNames[m]) == std::string::npos) continue;
    if (std::string err = Throughput(m, r); !err.empty()) return err;
    if (std::string err = Latency(m, r); !err.empty()) return err;
  }
  return {};
}

Report ReadReport(const std::string& path) {
  Report r;
  std::ifstream in(path);
  std::string key;
  double value = 0;
  while (in >> key >> value) r[key] = value;
  return r;
}

void Print(const Report& self, const Report* peer) {
  auto cell = [](const Report& r, const std::string& key) {
    auto it = r.find(key);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%12.2f", it == r.end() ? 0.0 : it->second);
    return std::string(buf);
  };
  // Against the store's rate in this process and against the outside client's.
  auto ratio = [](const Report& r, const std::string& key) {
    auto of = [&](const char* ceiling) {
      auto c = r.find(ceiling);
      char buf[32];
      auto v = r.find(key);
      if (c == r.end() || c->second <= 0 || v == r.end()) return std::string("     -");
      std::snprintf(buf, sizeof buf, "%6.2f", v->second / c->second);
      return std::string(buf);
    };
    return of("store.docs_per_s") + " " + of("client.docs_per_s") + " " + of("indexed.docs_per_s");
  };
  std::fprintf(stderr, "%d events over %d definitions of %d documents, one instance, %u cores\n", kEvents,
               kDefinitions, kAssetsInDefinition, std::thread::hardware_concurrency());
  std::fprintf(stderr, "%-24s %12s %6s %6s %6s%s\n", "", "this tree", "/store", "/client", "/index",
               peer ? "         peer /store /client /index" : "");
  auto row = [&](const std::string& label, const std::string& key, bool rated) {
    std::string line = cell(self, key) + " " + (rated ? ratio(self, key) : std::string(20, ' '));
    if (peer) line += " " + cell(*peer, key) + " " + (rated ? ratio(*peer, key) : std::string(20, ' '));
    std::fprintf(stderr, "%-24s %s\n", label.c_str(), line.c_str());
  };
  row("store insert docs/s", "store.docs_per_s", false);
  row("client insert docs/s", "client.docs_per_s", false);
  row("indexed insert docs/s", "indexed.docs_per_s", false);
  for (const char* m : kModeNames) row(std::string(m) + " events/s", std::string(m) + ".events_per_s", true);
  row("durable all acked s", "durable.acked_s", false);
  for (const char* m : kModeNames) {
    row(std::string(m) + " single p50 ms", std::string(m) + ".p50_ms", false);
    row(std::string(m) + " single p99 ms", std::string(m) + ".p99_ms", false);
  }
  if (peer) {
    std::fprintf(stderr, "this tree / peer: durable events/s %.2f, plain events/s %.2f, durable p50 %.2f, p99 %.2f\n",
                 self.at("durable.events_per_s") / peer->at("durable.events_per_s"),
                 self.at("plain.events_per_s") / peer->at("plain.events_per_s"),
                 self.at("durable.p50_ms") / peer->at("durable.p50_ms"),
                 self.at("durable.p99_ms") / peer->at("durable.p99_ms"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: bench_event_throughput [--events N] [--modes plain,shared,durable] [--peer OTHER] [--report FILE] | "
      "--durable-by-turns";
  if (argc == 4 && std::string(argv[1]).starts_with("--client-inserts"))
    return ClientInserts(argv[3], std::atoi(argv[2]), std::string(argv[1]) == "--client-inserts-indexed");
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string peer, reportPath;
  bool byTurns = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--durable-by-turns") byTurns = true;
    else if (arg == "--events" && i + 1 < argc) kEvents = std::max(kStoreBatch, std::atoi(argv[++i]) / kStoreBatch * kStoreBatch);
    else if (arg == "--peer" && i + 1 < argc) peer = argv[++i];
    else if (arg == "--modes" && i + 1 < argc) g_modes = argv[++i];
    else if (arg == "--report" && i + 1 < argc) reportPath = argv[++i];
    else return Fail(usage);
  }
  if (byTurns && (!peer.empty() || !reportPath.empty())) return Fail(usage);
  const char* natsUrl = std::getenv("VORL_NATS_URL");
  const char* mongoUri = std::getenv("VORL_MONGO_URI");
  if (!natsUrl || !*natsUrl || !mongoUri || !*mongoUri)
    return Fail("VORL_NATS_URL and VORL_MONGO_URI must name a running stack: eval \"$(scripts/stack start DIR)\"");
  g.natsUrl = natsUrl;

  // The service's lines are part of the work measured, not of the report.
  const int keptOut = ::dup(STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return Fail("cannot silence standard output");
  ::close(devnull);

  // The peer first, on a stack that this process has not yet touched.
  std::optional<Report> other;
  if (!peer.empty()) {
    const std::string peerReport = "/tmp/bench_event_throughput_peer_" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(keptOut, STDOUT_FILENO);
      ::execl(peer.c_str(), peer.c_str(), "--report", peerReport.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    other = ReadReport(peerReport);
    ::unlink(peerReport.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || other->empty()) return Fail("the peer " + peer + " failed");
  }

  Report self;
  std::string err;
  try {
    err = Seed(mongoUri);
    // It hears the lanes until the process ends.
    g_handled = new Handled();
    if (err.empty()) err = byTurns ? DurableLatencyByTurns(self) : RunAll(self, mongoUri);
  } catch (const std::exception& e) {
    err = e.what();
  }
  // The durable instance would make its stream again.
  if (g_instance.bus) g_instance.bus->Quit();
  DropStream();
  if (g.mongo) DropDatabases();
  if (!err.empty()) return Fail(err);

  if (!reportPath.empty()) {
    std::ofstream out(reportPath);
    for (const auto& [k, v] : self) out << k << " " << v << "\n";
  } else if (!byTurns) {
    Print(self, other ? &*other : nullptr);
  }
  std::fflush(stderr);
  // The running bus and its delivery threads live until the process ends.
  std::_Exit(0);
}
