// Counting at scale, in one run against the stack (eval "$(scripts/stack
// start DIR)"): the time of one count of a definition of 10^3 .. 10^6
// documents, then bursts of asset events on it (plain and durable intake,
// sharing on and off) until every snapshot is stored, as a multiple of that
// count's time; a steady event rate on the largest definition and the
// intake's lag; the counts endpoint of a library of 8 definitions with 1 and
// 20 concurrent clients against eight counts one after another.
//
//   build/bench/bench_count_scale [--sizes=1000,10000,100000,1000000]
//     [--events=1000] [--unshared-max=1000] [--rate=50] [--steady-seconds=60]
//     [--endpoint-docs=100000]
//
// The service's lines go to /dev/null; a table of the figures to standard error.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "bus/bus.h"
#include "comm/nats_config_mongo.h"
#include "db/model/database.h"
#include "db/repo/repo.h"
#include "db/store.h"
#include "metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The separate declaration carries the attribute, with which the compiler checks the arguments
// against the format string.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// Defaults for the command line. unsharedMax is the largest size at which the burst without
// sharing is really run; above it main prints an estimate.
struct Options {
  std::vector<int64_t> sizes = {1000, 10000, 100000, 1000000};
  int events = 1000;
  int64_t unsharedMax = 1000;
  int rate = 50;
  int steadySeconds = 60;
  int64_t endpointDocs = 100000;
};

// "1000,10000" gives two sizes, in the order written; std::stoll throws on an item that does not
// start with a number.
std::vector<int64_t> ParseList(const std::string& text) {
  std::vector<int64_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoll(item));
  return out;
}

// State the helpers share, filled in by main before they need it. central is the database named in
// the connection URI, lib the one holding the seeded collections and the stored snapshots. pub is
// a connection used for publishing, apart from those of the intakes.
struct Bench {
  std::string natsUrl, central, lib, libraryId, endpointId;
  std::shared_ptr<db::MongoDB> mongo;
  natsConnection* pub = nullptr;
};
Bench g;

// Keeps a collection that already holds exactly n documents, so a repeated run skips the inserts.
// Any other number, or a failed count, drops the collection and fills it again.
void Seed(const std::string& collection, int64_t n) {
  auto [have, err] = repo::RepoDbCountDoc(repo::RepoSession{nullptr, g.mongo}, g.lib, collection);
  if (!err && have == n) return;
  auto lease = g.mongo->GetDbCollection(g.lib, collection).Open();
  mongoc_collection_drop(lease.Raw(), nullptr);
  for (int64_t done = 0; done < n;) {
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(lease.Raw(), nullptr);
    // Batches of 20000 bound the memory one bulk operation takes: 1000000 documents go in as 50
    // batches.
    for (int64_t i = 0; i < 20000 && done < n; ++i, ++done) {
      comm::BsonPtr doc = comm::NewBson();
      BSON_APPEND_INT64(doc.get(), "n", done);
      BSON_APPEND_UTF8(doc.get(), "name", "an asset of the library");
      mongoc_bulk_operation_insert(bulk, doc.get());
    }
    bson_error_t error;
    if (!mongoc_bulk_operation_execute(bulk, nullptr, &error)) throw comm::Exception(error.message);
    mongoc_bulk_operation_destroy(bulk);
  }
}

std::string Collection(int64_t size) { return "items_" + std::to_string(size); }
std::string DefId(int64_t size) { return "def_" + std::to_string(size); }

// Counts all snapshots of the definition, those of earlier bursts and runs included. Callers
// therefore take the figure before they publish and wait for it to grow by the number of events.
int64_t Stored(const std::string& defId) {
  repo::Map query{{"defId", defId}};
  return repo::RepoDbCountDoc(repo::RepoSession{nullptr, g.mongo}, g.lib, "assetcount", query).value;
}

// The sum and number of count durations so far, from the metrics.
std::pair<double, double> CountDurations() {
  std::istringstream text(metrics::Exposition());
  double sum = 0, n = 0;
  for (std::string line; std::getline(text, line);) {
    // The value is what follows the last space of a line. Lines of other metrics give 0 without
    // being parsed, so their text cannot make std::stod throw. The brace in the two prefixes below
    // picks out the labelled sum and count series, which are added up over their labels; the
    // bucket lines match neither.
    const double v = line.rfind("vorl_mongodb_count_duration_seconds_", 0) == 0 ? std::stod(line.substr(line.rfind(' ') + 1)) : 0;
    if (line.rfind("vorl_mongodb_count_duration_seconds_sum{", 0) == 0) sum += v;
    if (line.rfind("vorl_mongodb_count_duration_seconds_count{", 0) == 0) n += v;
  }
  return {sum, n};
}

// A running total over all labels since the process began, so Burst uses the difference between
// two readings.
double CountsMade() {
  std::istringstream text(metrics::Exposition());
  double sum = 0;
  for (std::string line; std::getline(text, line);)
    if (line.rfind("vorl_mongodb_counts_total{", 0) == 0) sum += std::stod(line.substr(line.rfind(' ') + 1));
  return sum;
}

// One intake of the mode on its own bus; the previous one's subscriptions
// are removed first.
struct Running {
  std::shared_ptr<bus::Intake> intake;
  std::shared_ptr<comm::NatsBus> bus;
};
// Entries are never removed, so each intake and its bus stay alive beside the detached loop
// thread. The last entry is the current intake, whose mode Burst looks at to decide whether a new
// one is needed.
std::vector<Running> g_running;

constexpr const char* kStream = "SCALE_BENCH";

// Deletes the streams whose names begin with "SCALE_" and leaves others alone. It gives up quietly
// when no JetStream context can be had.
void DropStream() {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, g.pub, nullptr) != NATS_OK) return;
  jsStreamNamesList* names = nullptr;
  if (js_StreamNames(&names, js, nullptr, nullptr) == NATS_OK && names != nullptr) {
    for (int i = 0; i < names->Count; ++i)
      if (std::string(names->List[i]).rfind("SCALE_", 0) == 0) js_DeleteStream(js, names->List[i], nullptr, nullptr);
    jsStreamNamesList_Destroy(names);
  }
  jsCtx_Destroy(js);
}

Running Start(bool durable, bool share) {
  // An earlier intake that stayed subscribed would also store the new events, and a burst would
  // seem to finish early. The flush waits for a reply from the server, which has then processed
  // the removals.
  for (auto& r : g_running) {
    for (natsSubscription* sub : r.intake->Subscriptions()) natsSubscription_Unsubscribe(sub);
    natsConnection_FlushTimeout(r.bus->Connection(), 5000);
  }
  conf::AppConf app;
  app.Nats.Url = g.natsUrl;
  app.Nats.MaxReconnect = -1;
  app.Nats.ReconnDelaySecond = 1;
  // A plain intake leaves the stream, queue and acknowledgement settings at their defaults;
  // setting them is what makes the intake durable.
  if (durable) {
    // A stream and consumer of their own per run.
    app.Nats.Stream = kStream;
    app.Nats.Queue = "scale-bench";
    app.Nats.AckWaitSecond = 60;
  }
  // The gate is opened with a store before the bus exists, so the intake has its database from the
  // first event on. The store is new for each intake because sharing is one of its settings.
  auto gate = std::make_shared<bus::DatabaseGate>();
  gate->Open(std::make_shared<db::Store>(g.mongo, db::CountSettings{.Share = share}));
  Running r{std::make_shared<bus::Intake>(app.Nats, gate), nullptr};
  r.bus = bus::NewNatsBus(app, r.intake);
  // Waits until the server has processed what this connection has sent so far. A plain NATS event
  // published before its subscription is known there would be lost, and the burst would wait for
  // it in vain.
  natsConnection_FlushTimeout(r.bus->Connection(), 5000);
  std::thread([b = r.bus] { b->Run(); }).detach();
  if (durable) std::this_thread::sleep_for(1s);  // the watcher binds its consumer
  g_running.push_back(r);
  return r;
}

// natsConnection_Publish may leave the message in the client's buffer, so callers flush pub after
// publishing.
void Publish(const std::string& defId, const std::string& dbId) {
  std::string event = comm::ToJson(model::AssetEvent{.DefId = defId, .DbId = dbId, .Api = "bench"}).value;
  natsConnection_Publish(g.pub, "asset.added", event.data(), static_cast<int>(event.size()));
}

// A burst of events on the definition until all are stored: seconds.
double Burst(int64_t size, int events, bool durable, bool share, double* countsMade) {
  // One durable intake serves every durable burst.
  if (!durable || g_running.empty() || g_running.back().intake->Mode() != bus::IntakeMode::kDurable)
    Start(durable, share);
  const std::string defId = DefId(size);
  // Both baselines are read after any new intake is up and before the first event. With 250
  // snapshots stored before and 1000 events, the wait below ends at 1250.
  const int64_t before = Stored(defId);
  const double made = CountsMade();
  auto t0 = Clock::now();
  for (int i = 0; i < events; ++i) Publish(defId, g.libraryId);
  // Pushes out the tail of the burst; the flush is part of the measured time, as is the
  // publishing.
  natsConnection_FlushTimeout(g.pub, 10000);
  while (Stored(defId) < before + events) std::this_thread::sleep_for(50ms);
  // The store is polled every 50 ms, so the time can include about one such pause after the last
  // snapshot.
  double seconds = Since(t0);
  *countsMade = CountsMade() - made;
  return seconds;
}

// Measures from asking the store until the result is in. An error is thrown, so a failed count
// cannot pass for a fast one.
double OneCount(db::Store& store, const std::string& collection) {
  auto t0 = Clock::now();
  auto [n, err] = store.Count(g.lib, collection).Wait(nullptr);
  if (err) throw comm::Exception(err);
  return Since(t0);
}

// The body of a GET, over a connection of its own.
std::string HttpGet(int port, const std::string& target) {
  namespace http = boost::beast::http;
  // Connection and protocol errors are thrown, which the start-up loop in main relies on. The HTTP
  // status is not looked at; callers judge the answer by its body.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.body();
}

// Returns the exit status, so main can report and leave in one statement.
int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_count_scale: %s\n", why.c_str());
  return 2;
}

}  // namespace

// Seeds the data, times one count per size on its own, then runs the plain bursts, the steady rate
// and the durable bursts. Their table lines gather in rows and are printed together after the last
// burst; the endpoint is measured at the end.
int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Gives the text after "--name=", or null when the argument is a different one: "--events=500"
    // gives "500" for "events". The pointer goes into argv and not into the local copy, so it
    // stays valid after this iteration.
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string("--") + name + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (auto v = value("sizes")) opt.sizes = ParseList(v);
    else if (auto v = value("events")) opt.events = std::atoi(v);
    else if (auto v = value("unshared-max")) opt.unsharedMax = std::atoll(v);
    else if (auto v = value("rate")) opt.rate = std::atoi(v);
    else if (auto v = value("steady-seconds")) opt.steadySeconds = std::atoi(v);
    else if (auto v = value("endpoint-docs")) opt.endpointDocs = std::atoll(v);
    else return Fail("unknown argument " + a);
  }
  const char* natsUrl = std::getenv("VORL_NATS_URL");
  const char* mongoUri = std::getenv("VORL_MONGO_URI");
  if (!natsUrl || !*natsUrl || !mongoUri || !*mongoUri)
    return Fail("VORL_NATS_URL and VORL_MONGO_URI must name a running stack: eval \"$(scripts/stack start DIR)\"");
  int devnull = ::open("/dev/null", O_WRONLY);
  // Redirects the descriptor itself, so whatever the process writes to standard output is dropped,
  // whichever way it is written. The figures go to standard error for that reason.
  if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return Fail("cannot silence standard output");
  ::close(devnull);

  g.natsUrl = natsUrl;
  g.central = "scale_central";
  g.lib = "scale_lib";
  std::string base = mongoUri;
  // The database name is appended as the path of the URI, so a slash has to come before it.
  if (!base.ends_with('/')) base += '/';
  try {
    // A server that cannot be reached fails after 5 seconds, while the socket timeout of 600000 ms
    // leaves a count on a large collection ten minutes to answer.
    auto [record, err] = comm::createMongo(base + g.central + "?serverSelectionTimeoutMS=5000&socketTimeoutMS=600000");
    if (err) return Fail("MongoDB: " + err.Message());
    g.mongo = std::make_shared<db::MongoDB>(*record);
    if (natsConnection_ConnectTo(&g.pub, natsUrl) != NATS_OK) return Fail("NATS at " + g.natsUrl);
    // Used for the library records and the counts timed one by one. The intakes and the HTTP
    // service get stores of their own.
    db::Store store(g.mongo, db::CountSettings{.Parallel = 8});
    DropStream();  // of an earlier run that did not end

    // The libraries: one definition per size, and eight of endpointDocs.
    auto t0 = Clock::now();
    // Both library records carry the name g.lib, so their collections lie in one database; the
    // prefixes "items_" and "endpoint_" keep them apart.
    model::Database library{.Id = comm::ObjectId::Generate(), .Name = g.lib, .Assets = std::vector<model::DbAsset>{}};
    for (int64_t size : opt.sizes) {
      Seed(Collection(size), size);
      library.Assets->push_back({.Id = DefId(size), .Type = model::kTypeMesh, .Collection = Collection(size)});
    }
    model::Database endpoint{.Id = comm::ObjectId::Generate(), .Name = g.lib, .Assets = std::vector<model::DbAsset>{}};
    for (int i = 0; i < 8; ++i) {
      std::string c = "endpoint_" + std::to_string(i);
      Seed(c, opt.endpointDocs);
      // The type runs 10, 20, 30, 40 and then again from 10, so the eight definitions make two of
      // each type.
      endpoint.Assets->push_back({.Id = "e" + std::to_string(i), .Label = c, .Type = 10 * (1 + i % 4), .Collection = c});
    }
    g.libraryId = store.AddLibrary(library).value;
    g.endpointId = store.AddLibrary(endpoint).value;
    Report("seeded in %.0f s; %u cores", Since(t0), std::thread::hardware_concurrency());

    // Durable intakes capture every "asset.added" into their stream, so the
    // plain runs and the steady rate come first, then one durable intake
    // for all of its bursts.
    std::vector<double> countOf;
    // Taken before any intake runs. countOf[k] belongs to opt.sizes[k], and the later figures are
    // expressed as multiples of it.
    for (int64_t size : opt.sizes) countOf.push_back(OneCount(store, Collection(size)));
    std::vector<std::string> rows;
    // Formats one line for size k; a burst of 3 s on a definition whose count takes 0.5 s shows
    // 6.0 count durations.
    auto row = [&](size_t k, const char* mode, bool share, double seconds, double made) {
      char line[256];
      std::snprintf(line, sizeof line, "| %lld | %.3f s | %s | %s | %.2f s | %.1f | %.0f |",
                    static_cast<long long>(opt.sizes[k]), countOf[k], mode, share ? "on" : "off", seconds,
                    seconds / countOf[k], made);
      rows.push_back(line);
    };
    for (size_t k = 0; k < opt.sizes.size(); ++k) {
      double made = 0;
      double seconds = Burst(opt.sizes[k], opt.events, false, true, &made);
      row(k, "plain", true, seconds, made);
      if (opt.sizes[k] <= opt.unsharedMax) {
        seconds = Burst(opt.sizes[k], opt.events, false, false, &made);
        row(k, "plain", false, seconds, made);
      } else {
        // Without sharing each event costs a count of its own, so the time is estimated as their
        // product: a count of 0.4 s and 1000 events give about 400 s.
        char line[256];
        std::snprintf(line, sizeof line, "| %lld | %.3f s | plain | off | ~%.0f s (not run: one count per event) | %d | %d |",
                      static_cast<long long>(opt.sizes[k]), countOf[k], countOf[k] * opt.events, opt.events,
                      opt.events);
        rows.push_back(line);
      }
    }

    // A steady rate on the largest definition: the intake's lag.
    if (opt.steadySeconds > 0) {
      // The last size given is taken as the largest, so --sizes has to be in ascending order.
      const int64_t size = opt.sizes.back();
      const double count = countOf.back();
      // A new intake, because the last burst may have left one with sharing off.
      Running r = Start(false, true);
      const int64_t before = Stored(DefId(size));
      const auto [sum0, n0] = CountDurations();
      double maxLag = 0;
      auto t = Clock::now();
      const auto end = t + std::chrono::seconds(opt.steadySeconds);
      int sent = 0;
      // A rate of 50 gives a gap of 20000 microseconds; the lower bound of 1 avoids a division by
      // zero.
      const auto gap = std::chrono::microseconds(1000000 / std::max(1, opt.rate));
      // Due times advance by the fixed gap from the start and not from the moment of the last
      // publish. After a delay the overdue events follow without sleeping, so the average holds:
      // 50 a second for 60 s makes 3000 events.
      for (auto next = t; next < end; next += gap) {
        std::this_thread::sleep_until(next);
        Publish(DefId(size), g.libraryId);
        ++sent;
        // Samples the lag about four times a second: at a rate of 50 after every 12th event, at
        // rates below 8 after each one. The flush comes first so that the events published so far
        // have reached the server.
        if (sent % std::max(1, opt.rate / 4) == 0) {
          natsConnection_Flush(g.pub);
          maxLag = std::max(maxLag, r.intake->Lag());
        }
      }
      natsConnection_FlushTimeout(g.pub, 10000);
      // The lag can still grow after the last publish, so sampling goes on until the backlog is
      // stored.
      while (Stored(DefId(size)) < before + sent) {
        maxLag = std::max(maxLag, r.intake->Lag());
        std::this_thread::sleep_for(100ms);
      }
      const auto [sum1, n1] = CountDurations();
      // The average over the counts that ended during the run: a sum going from 12 to 18 s while
      // the number goes from 40 to 52 gives 0.5 s. When none was recorded, the count timed alone
      // stands in and the division by zero is avoided.
      const double during = n1 > n0 ? (sum1 - sum0) / (n1 - n0) : count;
      Report("steady %d events/s for %d s on %lld documents (one count alone %.2f s, %.0f counts during the run, "
             "%.2f s on average): %d stored; largest lag %.2f s = %.2f count durations of the run (%.2f of the "
             "count alone); all stored %.1f s after the last publish",
             opt.rate, opt.steadySeconds, static_cast<long long>(size), count, n1 - n0, during, sent, maxLag,
             maxLag / during, maxLag / count, std::chrono::duration<double>(Clock::now() - end).count());
    }

    for (size_t k = 0; k < opt.sizes.size(); ++k) {
      double made = 0;
      const double seconds = Burst(opt.sizes[k], opt.events, true, true, &made);
      row(k, "durable", true, seconds, made);
    }
    Report("\n| documents | one count | mode | sharing | %d events stored in | in count durations | counts made |",
           opt.events);
    Report("|---|---|---|---|---|---|---|");
    for (const auto& r : rows) Report("%s", r.c_str());

    // The counts endpoint, in process, on the shared store.
    {
      double sequential = 0;
      for (int i = 0; i < 8; ++i) sequential += OneCount(store, "endpoint_" + std::to_string(i));
      auto app = std::make_shared<conf::AppConf>();
      app->Name = "bench";
      app->Jwt.Key = "bench-only-key";
      app->Jwt.Realm = "bench";
      int port = 0;
      {
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // this block, which frees the port for the service.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
      }
      app->Port = port;
      auto svc = api::NewHttpService(app, g.mongo, nullptr,
                                     std::make_shared<db::Store>(g.mongo, db::CountSettings{.Parallel = 8}));
      std::thread([svc] { svc->Run(); }).detach();
      const std::string target = "/bench/asset/info/types/" + g.endpointId;
      // The service starts on a thread of its own, so the first connections may be refused. Up to
      // 100 attempts with pauses of 50 ms give it about five seconds; the request has no part in
      // the figures.
      for (int i = 0; i < 100; ++i) {
        try {
          HttpGet(port, "/bench/test/print");
          break;
        } catch (...) {
          std::this_thread::sleep_for(50ms);
        }
      }
      auto one = Clock::now();
      std::string answer = HttpGet(port, target);
      const double oneSeconds = Since(one);
      // This body becomes the reference for the concurrent requests, so it must be a successful
      // answer first.
      if (answer.find("\"errorNo\":200") == std::string::npos) return Fail("counts answer: " + answer);
      std::vector<std::thread> clients;
      std::atomic<int> same{0};
      auto many = Clock::now();
      for (int i = 0; i < 20; ++i)
        clients.emplace_back([&] {
          // Compares whole bodies, so a single differing count makes an answer not identical. A
          // request that throws would end the process, as nothing catches it on this thread.
          if (HttpGet(port, target) == answer) ++same;
        });
      // The time is read after the joins, so it covers the slowest of the 20 clients.
      for (auto& c : clients) c.join();
      const double manySeconds = Since(many);
      Report("\ncounts endpoint, 8 definitions of %lld documents: eight counts one after another %.2f s; one request "
             "%.2f s (%.2f of them); 20 concurrent requests %.2f s (%.2f of one request), %d answers identical",
             static_cast<long long>(opt.endpointDocs), sequential, oneSeconds, oneSeconds / sequential, manySeconds,
             manySeconds / oneSeconds, same.load());
    }
  } catch (const std::exception& e) {
    // Also needed after a failure, or the stream would go on capturing events. If the NATS
    // connection was never made, DropStream returns at its first call.
    DropStream();
    return Fail(e.what());
  }
  DropStream();
  // std::_Exit runs no destructors and does not flush the C streams, so the figures are flushed
  // here.
  std::fflush(stderr);
  std::_Exit(0);  // the buses stay up to the end, as in the service
}
