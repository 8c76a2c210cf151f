// The service's entry: the command line, the components built once each in
// dependency order, then the launch function.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <malloc.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "api/router.h"
#include "app/lifecycle.h"
#include "bus/bus.h"
#include "comm/error.h"
#include "comm/last_words.h"
#include "comm/nats.h"
#include "comm/output.h"
#include "comm/signals.h"
#include "comm/time.h"
#include "conf/app_conf.h"
#include "db/db.h"
#include "db/history_index.h"
#include "db/redis.h"
#include "db/store.h"
#include "metrics/metrics.h"
#include "log/logger.h"
#include "log/stack.h"

namespace {

// The -conf option.
std::string confFile = "./app.yaml";

void Usage(const char* prog) {
  std::fprintf(stderr, "Usage of %s:\n  -conf string\n    \tconf file (default \"./app.yaml\")\n", prog);
}

// Reads the options; returns the exit status when the process should end now,
// or -1 to go on. Arguments after the options are ignored.
int ParseCommandLine(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "vorl";
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    Usage(prog);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    std::string_view value;
    size_t eq = name.find('=');
    bool has_value = eq != std::string_view::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "conf") {
      if (name == "h" || name == "help") {
        Usage(prog);
        return 0;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    confFile = value;
  }
  return -1;
}

// The components, each built once, in this order: AppConf, the event intake
// (needs AppConf.Nats and the database gate), NatsBus (needs AppConf and the
// intake), MongoDB (needs NatsBus; opens the gate), Redis client (needs
// NatsBus), Service (needs AppConf, MongoDB, Redis client).
struct App {
  conf::AppConfPtr appConf;
  std::shared_ptr<bus::DatabaseGate> intakeDb;
  std::shared_ptr<bus::Intake> intake;
  std::shared_ptr<comm::NatsBus> natsBus;
  std::shared_ptr<db::MongoDB> mongo;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<comm::RedisClient> redis;
  std::shared_ptr<db::HistoryIndex> history;
  std::shared_ptr<api::Service> service;
};

// The MongoDB's hosts and central database, which name the record for the
// history index (no credentials).
std::string RecordName(const db::MongoDB& mongo) {
  std::string out;
  {
    comm::MongoPool::Client client = mongo.Client->Pop();
    for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(mongoc_client_get_uri(client.get())); h; h = h->next)
      out += std::string(h->host_and_port) + ",";
  }
  return out + "/" + mongo.Database.Name();
}

// The history index over the service's Redis, unless there is no Redis
// client. With History.Index "off" it is kept (appends, lease) but not read
// here: the instances that read it see what this one stores.
std::shared_ptr<db::HistoryIndex> NewHistoryIndex(const conf::AppConf& conf, const db::MongoDB& mongo,
                                                  const std::shared_ptr<comm::RedisClient>& redis) {
  const conf::HistoryConf& h = conf.History;
  if (!redis) return nullptr;
  db::HistorySettings s;
  if (!h.KeyPrefix.empty()) s.KeyPrefix = h.KeyPrefix;
  s.RetentionDays = std::max<int64_t>(h.RetentionDays, 0);
  s.BackfillAtStart = h.BackfillAtStart != 0 && h.Index != "off";
  if (h.LeaseSeconds > 0) s.LeaseMs = h.LeaseSeconds * 1000;
  if (h.TimeoutMs > 0) s.TimeoutMs = h.TimeoutMs;
  if (h.ForgetSeconds > 0) s.ForgetSeconds = h.ForgetSeconds;
  if (h.BackfillsAtOnce > 0) s.BackfillsAtOnce = h.BackfillsAtOnce;
  s.PrintProgress = conf.HasHistory;
  s.Record = RecordName(mongo);
  comm::RedisClient::Options o{redis->Addr(), redis->DB(), redis->Username(), redis->Password()};
  return std::make_shared<db::HistoryIndex>(s, o);
}

// Builds every component in the fixed order. Only the configuration reports
// an error; the later constructors raise exceptions.
comm::Error BuildApp(App& app) {
  auto [appConf, err] = conf::NewAppConf(confFile);
  if (err) {
    return err.Wrap("NewAppConf failed")
        .Wrap("failed to build AppConf")
        .Wrap("could not build arguments for NewHttpService")
        .Wrap("failed to build Service")
        .Wrap("could not build arguments for the launch function");
  }
  app.appConf = appConf;
  // Events that arrive before the database handle exists wait at the gate.
  app.intakeDb = std::make_shared<bus::DatabaseGate>();
  app.intake = std::make_shared<bus::Intake>(app.appConf->Nats, app.intakeDb);
  app.natsBus = bus::NewNatsBus(*app.appConf, app.intake);
  const conf::MongoConf& mongoConf = app.appConf->Mongo;
  auto ms = [](int64_t seconds, int64_t fallback) {
    return static_cast<int32_t>(conf::MongoConf::Bound(seconds, fallback) * 1000);
  };
  comm::SetMongoTimeouts(
      {.ConnectMs = ms(mongoConf.ConnectTimeoutSecond, conf::MongoConf::kConnectTimeoutSecond),
       .ServerSelectionMs = ms(mongoConf.ServerSelectionTimeoutSecond, conf::MongoConf::kServerSelectionTimeoutSecond),
       .SocketMs = ms(mongoConf.SocketTimeoutSecond, conf::MongoConf::kSocketTimeoutSecond)});
  app.mongo = db::NewMongoDB(
      *app.natsBus, {.CreateTimeIndex = mongoConf.CreateTimeIndex != 0,
                     .OperationTimeoutMs = ms(mongoConf.OperationTimeoutSecond, conf::MongoConf::kOperationTimeoutSecond)});
  app.store = std::make_shared<db::Store>(
      app.mongo, db::CountSettings{.Parallel = mongoConf.CountParallel > 0
                                                   ? static_cast<int>(std::min<int64_t>(mongoConf.CountParallel, 256))
                                                   : db::CountSettings{}.Parallel,
                                   .Share = mongoConf.ShareCounts != 0});
  // Snapshots stored before the history index exists are not in it.
  app.store->HoldHistory();
  app.intakeDb->Open(app.store);
  app.redis = db::NewRedisClient(*app.natsBus);
  app.history = NewHistoryIndex(*app.appConf, *app.mongo, app.redis);
  if (app.history) {
    metrics::SetHistoryIndexProbe([index = app.history] {
      db::HistoryIndexStats s = index->Stats();
      metrics::HistoryIndexState state{s.AppendsFailed, s.Backfilled, s.Bytes, s.BackfillsRunning, s.Repairs, {}};
      for (size_t i = 1; i < db::kHistoryMisses; ++i)
        state.fallbacks.emplace_back(db::HistoryMissName(static_cast<db::HistoryMiss>(i)), s.Misses[i]);
      return state;
    });
    app.store->SetHistory(app.history, app.appConf->History.Index != "off" ? app.history : nullptr);
    // The start-up backfills are asked for once the service is up: an
    // instance that cannot bind its port holds no library's lock.
    app.history->Start(app.store.get(), false);
  } else {
    app.store->SetHistory(nullptr, nullptr);
  }
  app.service = api::NewHttpService(app.appConf, app.mongo, app.redis, app.store,
                                     {.Center = bus::NatsCenter, .IntakeUp = bus::IntakeUp});
  return {};
}

// The life cycle: the bus loop and HTTP started, then, on SIGINT/SIGTERM,
// the orderly stop and the exit with status 1. A port that cannot be bound
// ends the process with status 2 and a line on standard error.
[[noreturn]] void Launch(App& app) {
  std::function<void()> stopHistory;
  if (app.history) stopHistory = [index = app.history] { index->Stop(); };
  app::Lifecycle life({.bus = app.natsBus, .intake = app.intake, .service = app.service, .after_intake = stopHistory},
                      app::StopLimit(*app.appConf));
  if (comm::Error err = life.Start()) {
    (void)comm::FlushOutput(std::chrono::milliseconds(250));
    std::string line = comm::TimeStamp() + " listen on :" + std::to_string(app.service->Port) +
                       " failed: " + err.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    comm::ExitWhenOutputIdle(2, std::chrono::milliseconds(250));
  }
  if (app.history && app.history->Settings().BackfillAtStart) app.history->BackfillEveryLibrary();
  life.RunUntilSignal();
}

[[noreturn]] void FailureExit(const std::string& text) {
  (void)comm::FlushOutput(std::chrono::milliseconds(250));  // the printed lines come first
  std::fprintf(stderr, "%s\n\n%s\n", text.c_str(), logging::Stack(1).c_str());
  std::fflush(stderr);
  comm::ExitExplained();
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // From here on SIGTERM and SIGINT end the process with status 1 a second
  // later, whatever start-up is doing.
  comm::InstallSignalRelay();
  // Every other end of the process leaves a last line on standard error.
  comm::InstallLastWords();

  // The allocator: two heap arenas rather than one per handler thread (each
  // keeps its own high-water mark), and blocks from 256 KiB up (windows,
  // answers) mapped on their own, so that freeing them returns them at once.
  // MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ in the environment win.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The MongoDB driver keeps its counters in a shared-memory file named after
  // the process and removes it only on a cleanup this process never runs;
  // unlinking it now leaves none behind (the mapping stays valid).
  shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  if (int status = ParseCommandLine(argc, argv); status >= 0) {
    comm::ExitExplained();
    return status;
  }
  try {
    App app;
    if (comm::Error err = BuildApp(app)) {
      logging::Errorf("the vorl service start fail %s", err);
      FailureExit(err.Message());
    }
    Launch(app);
  } catch (const std::exception& e) {
    FailureExit(e.what());
  } catch (...) {
    FailureExit("unknown exception");
  }
}
