// bench_history_scale: the measuring side of bench/history_scale.sh. Each
// command prints one line of key=value figures on standard output.
//
//   seed MONGO_URI CENTRAL LIB_DB SNAPSHOTS SPAN_SECONDS END_UNIX
//       a library of 8 definitions (100 documents each) in CENTRAL's
//       "database", SNAPSHOTS snapshots in LIB_DB's "assetcount" spread
//       evenly over the SPAN_SECONDS up to END_UNIX, definitions in turn,
//       time order = insertion order, ordered bulk inserts; prints the
//       library's id= and its first definition's def=
//   get BASE_URL DBID START_UNIX END_UNIX STEP RUNS SLOW_SECONDS
//       RUNS history requests one after another (one only when the first
//       took longer than SLOW_SECONDS); prints the median, the answer's
//       points, a digest of it without its "time", and the sources that
//       answered (the service's vorl_history_requests_total by source)
//   client MONGO_URI LIB_DB START_UNIX END_UNIX RUNS SLOW_SECONDS
//       reads the window itself, with the service's query and fields, into
//       rows in memory; prints the median and the rows read
//   drop MONGO_URI CENTRAL DB...
//       drops the databases and the library documents that name them
//   burst NATS_URL METRICS_URL DBID DEFID EVENTS
//       publishes EVENTS "asset.added" events at once and waits until the
//       service's vorl_asset_events_stored_total has grown by EVENTS (fails
//       when vorl_asset_events_dropped_total grows)

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <nats/nats.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes its own copy because it sorts, so the caller keeps the order of the runs. The list must
// hold at least one value. An odd count gives the middle one, an even count the mean of the two
// middle ones: 1, 2, 3, 4 gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "2026-12-31 15:04:05", the request's notation.
std::string RequestTime(int64_t unix) {
  std::time_t t = unix;
  std::tm tm{};
  // UTC, so the text doesn't shift with the time zone of the machine that runs the bench.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The caller owns the client and must destroy it. A URI the driver can't parse throws here, but an
// unreachable server shows only at the first operation.
mongoc_client_t* Connect(const std::string& uri) {
  bson_error_t error;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (!u) throw std::runtime_error("MongoDB URI " + uri + ": " + error.message);
  // One hour in milliseconds, so that a single long reply on a large collection doesn't end the
  // run at the driver's shorter default.
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, 3600 * 1000);
  mongoc_client_t* client = mongoc_client_new_from_uri(u);
  // The client keeps its own copy of the URI, so this one can go at once.
  mongoc_uri_destroy(u);
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  return client;
}

// (bson_t's alignment attribute keeps its pointers out of templates.)
using Docs = std::vector<const void*>;

// Takes over the documents: they are destroyed and the list emptied whether or not the insert
// succeeds, so the caller can go on filling the same list.
void InsertMany(mongoc_collection_t* coll, Docs& docs) {
  if (docs.empty()) return;
  bson_error_t error;
  const bool ok = mongoc_collection_insert_many(coll, reinterpret_cast<const bson_t**>(docs.data()), docs.size(),
                                                nullptr, nullptr, &error);
  // Freed before the result is looked at, so the throw below leaks nothing.
  for (const void* d : docs) bson_destroy(const_cast<bson_t*>(static_cast<const bson_t*>(d)));
  docs.clear();
  if (!ok) throw std::runtime_error(std::string("insert: ") + error.message);
}

// `argc` counts the entries of `a` itself: the URI, the central database, then the names from
// index 2 on. Errors of the drop and the delete are not collected, so a name that doesn't exist is
// no failure.
int Drop(int argc, char** a) {
  mongoc_client_t* client = Connect(a[0]);
  mongoc_collection_t* libraries = mongoc_client_get_collection(client, a[1], "database");
  for (int i = 2; i < argc; ++i) {
    mongoc_database_t* db = mongoc_client_get_database(client, a[i]);
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
    // Matches by name, so every library document left by earlier seeds of this database goes, not
    // just the latest.
    bson_t* named = BCON_NEW("name", BCON_UTF8(a[i]));
    mongoc_collection_delete_many(libraries, named, nullptr, nullptr, nullptr);
    bson_destroy(named);
  }
  mongoc_collection_destroy(libraries);
  mongoc_client_destroy(client);
  return 0;
}

int Seed(char** a) {
  const std::string uri = a[0], central = a[1], lib = a[2];
  const int64_t n = std::atoll(a[3]), spanMs = std::atoll(a[4]) * 1000, endMs = std::atoll(a[5]) * 1000;
  mongoc_client_t* client = Connect(uri);
  // The clock starts before the drop, so the printed seconds and rate cover the cleanup and the
  // definitions as well as the snapshots.
  auto t0 = Clock::now();

  // Clears what an earlier seed left under the same name; otherwise old snapshots would mix with
  // the new ones. Drop opens and closes a client of its own.
  char* dropArgs[] = {a[0], a[1], a[2]};
  Drop(3, dropArgs);
  // 24 hex digits and the closing zero. The buffer is reused for each id, which is why `defs`
  // keeps copies.
  char oid[25];
  std::vector<std::string> defs;
  bson_t library = BSON_INITIALIZER, assets;
  bson_oid_t libraryId;
  bson_oid_init(&libraryId, nullptr);
  BSON_APPEND_OID(&library, "_id", &libraryId);
  BSON_APPEND_UTF8(&library, "name", lib.c_str());
  BSON_APPEND_UTF8(&library, "label", "history scale");
  // `assets` is written in place inside `library`, so nothing else may be appended to `library`
  // until the array is ended. The same holds for `def` inside `assets`.
  BSON_APPEND_ARRAY_BEGIN(&library, "assets", &assets);
  for (int d = 0; d < 8; ++d) {
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    bson_oid_to_string(&id, oid);
    defs.emplace_back(oid);
    // BSON arrays are documents keyed "0", "1" and so on, so the loop index serves as the key and
    // also names the collection.
    const std::string key = std::to_string(d), collection = "defs_" + key;
    bson_t def;
    BSON_APPEND_DOCUMENT_BEGIN(&assets, key.c_str(), &def);
    BSON_APPEND_UTF8(&def, "id", oid);
    BSON_APPEND_UTF8(&def, "label", ("definition " + key).c_str());
    // Types run 10, 20, 30, 40 and start over: d = 5 gives 10 * (1 + 1) = 20.
    BSON_APPEND_INT64(&def, "type", 10 * (d % 4 + 1));
    BSON_APPEND_UTF8(&def, "collection", collection.c_str());
    bson_append_document_end(&assets, &def);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, lib.c_str(), collection.c_str());
    Docs docs;
    for (int i = 0; i < 100; ++i) docs.push_back(BCON_NEW("n", BCON_INT32(i)));
    InsertMany(coll, docs);
    mongoc_collection_destroy(coll);
  }
  bson_append_array_end(&library, &assets);

  mongoc_collection_t* coll = mongoc_client_get_collection(client, lib.c_str(), "assetcount");
  Docs batch;
  // Snapshot i belongs to definition i % 8 and carries the count i / 8, so each definition's count
  // rises by one from snapshot to snapshot: i = 17 is definition 1 with count 2.
  for (int64_t i = 0; i < n; ++i) {
    bson_t* doc = bson_new();
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    BSON_APPEND_OID(doc, "_id", &id);
    BSON_APPEND_UTF8(doc, "defId", defs[i % 8].c_str());
    BSON_APPEND_INT64(doc, "count", i / 8);
    // Multiplying before dividing keeps the spacing even when n doesn't divide the span. With n =
    // 4 and a span of 100 s the times are 75, 50, 25 and 0 s before the end, so the last snapshot
    // falls exactly on END_UNIX and none on the start of the span.
    BSON_APPEND_DATE_TIME(doc, "createTime", endMs - spanMs + (i + 1) * spanMs / n);
    batch.push_back(doc);
    // Sending every 10,000 documents bounds the memory held here; InsertMany leaves `batch` empty
    // for the next round.
    if (batch.size() == 10000) InsertMany(coll, batch);
  }
  // The remainder: 5,000 documents when n is 25,000, and an empty list, which returns at once,
  // when n is a multiple of 10,000.
  InsertMany(coll, batch);
  mongoc_collection_destroy(coll);

  // The library goes in last, so whoever finds it in the central database finds its definitions
  // and snapshots already stored.
  coll = mongoc_client_get_collection(client, central.c_str(), "database");
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll, &library, nullptr, nullptr, &error))
    throw std::runtime_error(std::string("library: ") + error.message);
  mongoc_collection_destroy(coll);
  bson_destroy(&library);
  mongoc_client_destroy(client);
  const double seconds = Since(t0);
  bson_oid_to_string(&libraryId, oid);
  std::printf("id=%s def=%s seconds=%.1f per_second=%.0f\n", oid, defs[0].c_str(), seconds,
              static_cast<double>(n) / seconds);
  return 0;
}

// `prefix` is the path put before every target, empty when the URL has none.
struct Url {
  std::string host, port, prefix;
};

// "http://127.0.0.1:8080/name" -> host, port, "/name".
Url SplitUrl(const std::string& url) {
  Url u;
  // The URL must carry its scheme, which is cut off here and not looked at again: HttpGet speaks
  // plain HTTP, and a missing port becomes 80.
  std::string rest = url.substr(url.find("://") + 3);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  u.prefix = slash == std::string::npos ? "" : rest.substr(slash);
  size_t colon = hostport.find(':');
  u.host = hostport.substr(0, colon);
  u.port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
  return u;
}

// Opens a new connection for each call, so a timed request includes resolving and connecting.
// Network failures throw, but the HTTP status is not examined: the caller must judge the body. A
// non-empty `body` is sent as JSON with the GET.
std::string HttpGet(const Url& u, const std::string& target, const std::string& body) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  stream.connect(resolver.resolve(u.host, u.port));
  http::request<http::string_body> req{http::verb::get, u.prefix + target, 11};
  req.set(http::field::host, u.host);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Sets the Content-Length from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits the size of a response body by default, and a long history would run into that
  // limit.
  parser.body_limit(boost::none);
  http::read(stream, buffer, parser);
  return parser.release().body();
}

// The answer without its elapsed "time", which differs from run to run.
std::string Timeless(const std::string& answer) {
  // Cuts from the key up to the next comma or brace, which stays: {"a":1,"time":7,"b":2} becomes
  // {"a":1,,"b":2}. The result is good for comparing and hashing, not for parsing.
  size_t at = answer.find("\"time\":");
  if (at == std::string::npos) return answer;
  size_t end = answer.find_first_of(",}", at);
  return answer.substr(0, at) + answer.substr(end);
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  // Reading bytes as unsigned keeps those above 127 from being sign-extended before the xor, so
  // the digest is the same whether plain char is signed or not.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs `one` RUNS times, once only when the first run took longer than slow.
template <class F>
std::vector<double> Timed(int runs, double slow, F one) {
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    one();
    seconds.push_back(Since(t0));
    // Looks at the first run each time, so a later slow run doesn't cut the series short.
    if (seconds.front() > slow) break;
  }
  return seconds;
}

// The sum of the samples of a metric.
double Metric(const Url& metrics, const std::string& name) {
  std::istringstream text(HttpGet(metrics, "", ""));
  double sum = 0;
  // A bare name must be followed by a space or a brace, so a longer metric name that begins the
  // same isn't added in. A name that ends in its own labels is matched as it stands. Comment lines
  // start with "#" and never match, and a metric that isn't there yet sums to 0.
  for (std::string line; std::getline(text, line);)
    if (line.rfind(name, 0) == 0 && (name.back() == '}' || line[name.size()] == ' ' || line[name.size()] == '{'))
      sum += std::stod(line.substr(line.rfind(' ') + 1));
  return sum;
}

// The sources that answered history requests, from the service's metrics:
// "index:3,store:0,both:0".
std::string Sources(const Url& metrics) {
  std::string out;
  for (const char* source : {"index", "store", "both"}) {
    const double n = Metric(metrics, std::string("vorl_history_requests_total{source=\"") + source + "\"}");
    out += (out.empty() ? "" : ",") + std::string(source) + ":" + std::to_string(static_cast<int64_t>(n));
  }
  return out;
}

// Pairs the entries by position, so both texts must come from Sources, whose order is fixed. After
// "index:5,store:2,both:0" and before "index:2,store:2,both:0" give "index:3,store:0,both:0".
std::string Minus(const std::string& after, const std::string& before) {
  std::istringstream a(after), b(before);
  std::string out;
  for (std::string x, y; std::getline(a, x, ',') && std::getline(b, y, ',');) {
    const size_t colon = x.find(':');
    out += (out.empty() ? "" : ",") + x.substr(0, colon + 1) +
           std::to_string(std::stoll(x.substr(colon + 1)) - std::stoll(y.substr(colon + 1)));
  }
  return out;
}

int Get(char** a) {
  const Url u = SplitUrl(a[0]);
  const std::string dbId = a[1];
  const int64_t start = std::atoll(a[2]), end = std::atoll(a[3]), step = std::atoll(a[4]);
  const int runs = std::atoi(a[5]);
  const double slow = std::atof(a[6]);
  const std::string body = "{\"dbId\":\"" + dbId + "\",\"step\":" + std::to_string(step) + ",\"startTime\":\"" +
                           RequestTime(start) + "\",\"endTime\":\"" + RequestTime(end) + "\"}";
  // The metrics sit at the root of the same host and port, outside any path in BASE_URL, so the
  // whole path goes in as the prefix.
  const Url metrics{u.host, u.port, "/metrics"};
  // Must be read ahead of the runs: the counters cover the service's whole life, and only the
  // difference belongs to this bench.
  const std::string before = Sources(metrics);
  std::string answer;
  std::vector<double> seconds = Timed(runs, slow, [&] {
    std::string got = HttpGet(u, "/asset/info", body);
    // The outcome is read from the answer's own errorNo, since HttpGet passes on the body of any
    // status. This check and the comparison below run inside the timed part.
    if (got.find("\"errorNo\":200") == std::string::npos)
      throw std::runtime_error("history answer: " + got.substr(0, 300));
    // Skipped on the first run, when there is nothing to compare with. A difference means the
    // median would mix unlike answers.
    if (!answer.empty() && Timeless(got) != Timeless(answer))
      throw std::runtime_error("two runs of one request answered differently");
    answer = std::move(got);
  });
  // Points and series are counted by their keys in the raw text, without parsing. The byte count
  // includes the "time" field, which the digest leaves out.
  std::printf("median=%.4f runs=%zu points=%zu series=%zu bytes=%zu digest=%016llx sources=%s\n", Median(seconds),
              seconds.size(), Occurrences(answer, "\"stepIndex\""), Occurrences(answer, "\"defName\""),
              answer.size(), static_cast<unsigned long long>(Fnv1a(Timeless(answer))),
              Minus(Sources(metrics), before).c_str());
  return 0;
}

struct Row {
  std::string defId;
  int64_t millis;
  int64_t count;
};

int Client(char** a) {
  mongoc_client_t* client = Connect(a[0]);
  const std::string lib = a[1];
  const int64_t start = std::atoll(a[2]) * 1000, end = std::atoll(a[3]) * 1000;
  const int runs = std::atoi(a[4]);
  const double slow = std::atof(a[5]);
  size_t rows = 0;
  std::vector<double> seconds = Timed(runs, slow, [&] {
    mongoc_collection_t* coll = mongoc_client_get_collection(client, lib.c_str(), "assetcount");
    // Both ends of the window are inclusive.
    bson_t* filter = BCON_NEW("$and", "[", "{", "createTime", "{", "$lte", BCON_DATE_TIME(end), "}", "}", "{",
                              "createTime", "{", "$gte", BCON_DATE_TIME(start), "}", "}", "]");
    // The server adds "_id" unless told otherwise; the loop below passes over it.
    bson_t* opts = BCON_NEW("projection", "{", "defId", BCON_INT32(1), "createTime", BCON_INT32(1), "count",
                            BCON_INT32(1), "}");
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    std::vector<Row> window;
    const bson_t* doc = nullptr;
    // The document belongs to the cursor and is good only until the next call, so each row copies
    // what it needs, the text of defId included.
    while (mongoc_cursor_next(cursor, &doc)) {
      bson_iter_t it;
      // Starts zeroed, so a field that is absent or of another type stays empty or 0.
      Row r{};
      if (bson_iter_init(&it, doc))
        while (bson_iter_next(&it)) {
          const std::string_view key = bson_iter_key(&it);
          // The first two fields must have the expected type, while the count is converted from
          // whatever numeric type is stored.
          if (key == "defId" && BSON_ITER_HOLDS_UTF8(&it)) r.defId = bson_iter_utf8(&it, nullptr);
          else if (key == "createTime" && BSON_ITER_HOLDS_DATE_TIME(&it)) r.millis = bson_iter_date_time(&it);
          else if (key == "count") r.count = bson_iter_as_int64(&it);
        }
      window.push_back(std::move(r));
    }
    bson_error_t error;
    // The loop ends the same way on the last document and on an error, so only this call tells a
    // full read from a broken one. It must come before the cursor is destroyed.
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    if (failed) throw std::runtime_error(std::string("window read: ") + error.message);
    rows = window.size();
  });
  mongoc_client_destroy(client);
  std::printf("median=%.4f runs=%zu rows=%zu\n", Median(seconds), seconds.size(), rows);
  return 0;
}

int Burst(char** a) {
  const Url metrics = SplitUrl(a[1]);
  const std::string dbId = a[2], defId = a[3];
  const int events = std::atoi(a[4]);
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, a[0]) != NATS_OK) throw std::runtime_error(std::string("NATS at ") + a[0]);
  const std::string event = "{\"DefId\":\"" + defId + "\",\"DbId\":\"" + dbId + "\",\"Api\":\"bench\"}";
  // Both counters are read before the first publish, so that the growth measured below starts from
  // the right place.
  const double before = Metric(metrics, "vorl_asset_events_stored_total");
  const double dropped = Metric(metrics, "vorl_asset_events_dropped_total");
  auto t0 = Clock::now();
  for (int i = 0; i < events; ++i)
    natsConnection_Publish(nc, "asset.added", event.data(), static_cast<int>(event.size()));
  // Publishing only buffers, so this pushes the events out and waits up to 10 s for the server to
  // confirm.
  natsConnection_FlushTimeout(nc, 10000);
  // With 1,200 stored before and 500 events, the wait ends once the counter reaches 1,700. Events
  // from other publishers count as well, so the service should be otherwise idle.
  while (Metric(metrics, "vorl_asset_events_stored_total") < before + events) {
    if (Since(t0) > 600) throw std::runtime_error("the events were not all stored within 600 s");
    if (Metric(metrics, "vorl_asset_events_dropped_total") > dropped) throw std::runtime_error("events were dropped");
    // The pause and the metrics request themselves set how finely the end is seen, so very short
    // bursts measure coarsely.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = Since(t0);
  natsConnection_Destroy(nc);
  std::printf("seconds=%.3f per_second=%.1f\n", seconds, events / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // `args` leaves out the program and the command name, hence the + 2 in the match: "get" with its
  // 7 arguments needs argc 9.
  struct Command {
    const char* name;
    int args;
    int (*run)(char**);
  };
  const Command commands[] = {{"seed", 6, Seed}, {"get", 7, Get}, {"client", 6, Client}, {"burst", 5, Burst}};
  // The driver's warnings (FerretDB knows no "endSessions") would fill the table.
  mongoc_log_set_handler(
      [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
        // The driver numbers its levels from the gravest up, with ERROR lowest, so only that level
        // passes. It goes to standard error, away from the figures.
        if (level <= MONGOC_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s: %s\n", domain, message);
      },
      nullptr);
  // Has to run before any client is made; the log handler is set first so that it also catches
  // messages from here.
  mongoc_init();
  // Kept out of the table because it takes any number of databases. "drop URI CENTRAL A B" has
  // argc 6, so Drop gets 4 entries and loops over A and B.
  if (argc >= 4 && std::string(argv[1]) == "drop") return Drop(argc - 2, argv + 2);
  for (const Command& c : commands)
    if (argc == c.args + 2 && std::string(argv[1]) == c.name) {
      try {
        return c.run(argv + 2);
      } catch (const std::exception& e) {
        // A failed command exits with 1, an unknown one or a wrong number of arguments with 2, so
        // a calling script can tell them apart.
        std::fprintf(stderr, "bench_history_scale %s: %s\n", c.name, e.what());
        return 1;
      }
    }
  std::fprintf(stderr, "usage: see the head of bench/history_scale.cpp\n");
  return 2;
}
