// bench_db_parity: the service's counts and history endpoints against a raw
// libmongoc loop sending the same queries, at a given number of connections.
//
//   bench_db_parity MONGO_URI CENTRAL_DB DBID BASE_URL START END STEP SECONDS CONNECTIONS...
//
// For each CONNECTIONS value and each route, runs the service (HTTP GET with
// keep-alive, one connection per thread) and the raw loop (one pooled client
// per operation, as the service does) for SECONDS each, alternating, three
// rounds, and prints the median requests per second and the service's time
// per request over the raw loop's.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// The parsed command line. It is not changed once the threads start, so they read it without a
// lock. prefix is the path of the base URL, which goes before each route.
struct Setup {
  std::string uri, central, dbid, host, port, prefix, start, end;
  long long step = 60;
  int seconds = 5;
};

// "http://127.0.0.1:8080/name" -> host, port, "/name".
void SplitUrl(const std::string& url, Setup& s) {
  std::string rest = url.substr(url.find("://") + 3);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  // Without a slash, the whole rest is host and port and the prefix is empty; without a colon, the
  // port is 80.
  s.prefix = slash == std::string::npos ? "" : rest.substr(slash);
  size_t colon = hostport.find(':');
  s.host = hostport.substr(0, colon);
  s.port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
}

// The caller owns the result and releases it with bson_destroy. The length -1 means that the text
// ends at its null character.
bson_t* Bcon(const char* json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  if (!b) throw std::runtime_error(error.message);
  return b;
}

// "2022-10-20 09:35:10" as UTC milliseconds.
int64_t Millis(const std::string& text) {
  // timegm takes the fields as UTC, where mktime would apply the local time zone: "1970-01-01
  // 00:01:00" gives 60000.
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) throw std::runtime_error("bad time " + text);
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// The library lookup of both routes: name and definition collections.
bool FindLibrary(mongoc_client_t* client, const Setup& s, std::string& name, std::vector<std::string>& collections) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, s.central.c_str(), "database");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, s.dbid.c_str());
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_OID(&filter, "_id", &oid);
  // With a limit of 1 and singleBatch, the server closes its cursor with the first reply, so the
  // lookup takes one round trip.
  bson_t* opts = Bcon(R"({"projection": {"_id": 1, "assets": 1, "name": 1}, "limit": 1, "singleBatch": true})");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, opts, nullptr);
  const bson_t* doc = nullptr;
  bool found = mongoc_cursor_next(cursor, &doc);
  if (found) {
    bson_iter_t it, assets, def;
    // The strings are copied out because bson_iter_utf8 points into the document, which is gone
    // once the cursor is destroyed.
    if (bson_iter_init_find(&it, doc, "name")) name = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "assets") && bson_iter_recurse(&it, &assets)) {
      while (bson_iter_next(&assets)) {
        // An element that is not itself a document or an array cannot be entered and is skipped,
        // as is a definition without a text "collection".
        if (!bson_iter_recurse(&assets, &def)) continue;
        if (bson_iter_find(&def, "collection") && BSON_ITER_HOLDS_UTF8(&def))
          collections.emplace_back(bson_iter_utf8(&def, nullptr));
      }
    }
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  return found;
}

// One counts request's queries.
bool RawCounts(mongoc_client_pool_t* pool, const Setup& s) {
  std::string name;
  std::vector<std::string> collections;
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bool ok = FindLibrary(client, s, name, collections);
  // Returned before the counts start, since each of them takes a client again. A thread thus holds
  // one client at a time, and a pool with as many clients as threads never makes it wait; holding
  // two could leave all threads blocked on each other.
  mongoc_client_pool_push(pool, client);
  for (const auto& c : collections) {
    client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, name.c_str(), c.c_str());
    bson_t filter = BSON_INITIALIZER;
    // The empty filter counts all documents, and the call gives -1 on failure. After a failure the
    // remaining collections are passed over without a query.
    ok = ok && mongoc_collection_count_documents(coll, &filter, nullptr, nullptr, nullptr, nullptr) >= 0;
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  return ok;
}

// One history request's queries; every document is read.
bool RawHistory(mongoc_client_pool_t* pool, const Setup& s) {
  std::string name;
  std::vector<std::string> collections;
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bool ok = FindLibrary(client, s, name, collections);
  mongoc_client_pool_push(pool, client);
  client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, name.c_str(), "assetcount");
  // Builds {"$and": [{"createTime": {"$lte": end}}, {"createTime": {"$gte": start}}]}, both ends
  // included. BSON arrays use "0", "1" as keys, and each inner document must be ended before its
  // parent is continued.
  bson_t filter = BSON_INITIALIZER, all, lte, gte, c1, c2;
  BSON_APPEND_ARRAY_BEGIN(&filter, "$and", &all);
  BSON_APPEND_DOCUMENT_BEGIN(&all, "0", &c1);
  BSON_APPEND_DOCUMENT_BEGIN(&c1, "createTime", &lte);
  BSON_APPEND_DATE_TIME(&lte, "$lte", Millis(s.end));
  bson_append_document_end(&c1, &lte);
  bson_append_document_end(&all, &c1);
  BSON_APPEND_DOCUMENT_BEGIN(&all, "1", &c2);
  BSON_APPEND_DOCUMENT_BEGIN(&c2, "createTime", &gte);
  BSON_APPEND_DATE_TIME(&gte, "$gte", Millis(s.start));
  bson_append_document_end(&c2, &gte);
  bson_append_document_end(&all, &c2);
  bson_append_array_end(&filter, &all);
  bson_t* opts = Bcon(R"({"projection": {"defId": 1, "createTime": 1, "count": 1}})");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, opts, nullptr);
  const bson_t* doc = nullptr;
  int64_t sum = 0;
  // Reading the field makes the loop decode something of each document, and the sum enters the
  // result below, so the work is not idle.
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "count")) sum += bson_iter_as_int64(&it);
  }
  // mongoc_cursor_next returns false at the end and on an error alike, so the error has to be
  // asked for after the loop.
  ok = ok && !mongoc_cursor_error(cursor, nullptr) && sum >= 0;
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(pool, client);
  return ok;
}

// Requests per second of `threads` loops of `one` for s.seconds.
template <class MakeLoop>
double Rate(int threads, int seconds, MakeLoop make) {
  std::atomic<bool> stop{false};
  std::atomic<long long> done{0}, failed{0};
  std::vector<std::thread> pool;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      // Made on the thread that uses it, so each HTTP thread has its own connection, opened once.
      // Opening it falls within the measured time, which began before the threads.
      auto one = make();
      while (!stop.load()) (one() ? done : failed)++;
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Requests under way are finished and still counted, so the elapsed time is taken after the
  // joins, not after the sleep.
  stop = true;
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (failed) std::fprintf(stderr, "bench: %lld failed requests\n", failed.load());
  // Failed requests are reported above but left out of the rate.
  return done / elapsed;
}

// A keep-alive HTTP connection sending one request over and over.
struct HttpLoop {
  // Connects and prepares the request once; each call then sends the same request over the same
  // connection. The history route passes its query as the body of a GET, for which prepare_payload
  // sets the length.
  HttpLoop(const Setup& s, std::string target, std::string body) : stream(ioc) {
    tcp::resolver resolver(ioc);
    stream.connect(resolver.resolve(s.host, s.port));
    req = {http::verb::get, target, 11};
    req.set(http::field::host, s.host);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  bool operator()() {
    http::write(stream, req);
    http::response<http::string_body> res;
    // The buffer is a member because a read may take in bytes past the end of one response, which
    // belong to the next.
    http::read(stream, buffer, res);
    // The body must report success as well, so an error sent with status 200 counts as failed.
    return res.result_int() == 200 && res.body().starts_with(R"({"errorNo":200)");
  }
  // Declared before stream, which is constructed from it and must be destroyed first.
  boost::asio::io_context ioc;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr, "usage: %s MONGO_URI CENTRAL_DB DBID BASE_URL START END STEP SECONDS CONNECTIONS...\n",
                 argv[0]);
    return 2;
  }
  Setup s;
  s.uri = argv[1];
  s.central = argv[2];
  s.dbid = argv[3];
  SplitUrl(argv[4], s);
  s.start = argv[5];
  s.end = argv[6];
  s.step = std::atoll(argv[7]);
  s.seconds = std::atoi(argv[8]);
  // Has to come before any other libmongoc call; mongoc_cleanup at the end comes after the last
  // pool is destroyed.
  mongoc_init();
  std::printf("%-8s %-6s %-12s %-12s %s\n", "route", "conns", "service_rps", "raw_rps", "service/raw time");
  for (int a = 9; a < argc; ++a) {
    const int conns = std::atoi(argv[a]);
    mongoc_uri_t* uri = mongoc_uri_new(s.uri.c_str());
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
    // One client per thread and at least one, so the raw loop has no more connections for its
    // operations than the service has HTTP connections.
    mongoc_client_pool_max_size(pool, static_cast<uint32_t>(std::max(conns, 1)));
    for (const char* route : {"counts", "history"}) {
      const bool history = std::string(route) == "history";
      std::string target = s.prefix + (history ? "/asset/info" : "/asset/info/types/" + s.dbid);
      // The step goes to the service alone; the raw loop reads the same range without grouping it.
      std::string body = history ? "{\"dbId\":\"" + s.dbid + "\",\"step\":" + std::to_string(s.step) +
                                       ",\"startTime\":\"" + s.start + "\",\"endTime\":\"" + s.end + "\"}"
                                 : "";
      std::vector<double> svc, raw;
      // Service and raw loop take turns, so a slow change in the load of the machine touches both.
      for (int round = 0; round < 3; ++round) {
        svc.push_back(Rate(conns, s.seconds, [&] {
          // The connection cannot be copied, so the returned loop holds it through a shared
          // pointer.
          auto loop = std::make_shared<HttpLoop>(s, target, body);
          return [loop] { return (*loop)(); };
        }));
        raw.push_back(Rate(conns, s.seconds, [&] {
          return [&] { return history ? RawHistory(pool, s) : RawCounts(pool, s); };
        }));
      }
      std::sort(svc.begin(), svc.end());
      std::sort(raw.begin(), raw.end());
      // Index 1 of the three sorted values is the median. Time per request is the inverse of the
      // rate, so 800 requests a second against 1000 raw ones print 1.250.
      std::printf("%-8s %-6d %-12.1f %-12.1f %.3f\n", route, conns, svc[1], raw[1], raw[1] / svc[1]);
      std::fflush(stdout);
    }
    // Rate has joined its threads by now, so all clients are back in the pool, as destroying it
    // requires. The next number of connections starts with a fresh pool.
    mongoc_client_pool_destroy(pool);
    mongoc_uri_destroy(uri);
  }
  mongoc_cleanup();
}
