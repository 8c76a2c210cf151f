/*
 * Gathers the service's counters and histograms and turns them into text when a scrape calls
 * Exposition. Recording calls other than HttpRequest go through F() to families in one registry,
 * where Add finds a series by its labels or makes it at zero. HttpRequest writes to a RequestTable
 * leased to its thread, and RequestFamilies sums the tables at the scrape. Values kept elsewhere
 * come in through probes, stored under probe_mu and called by Exposition. Everything is built on
 * first use, so recording needs no start call.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/process.h"

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildHistogram;

// Seconds, from a quarter millisecond to ten seconds.
constexpr double kLatencyBounds[] = {0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,     0.25,   0.5,   1,      2.5,    5,     10};
// Filled when the program's statics are initialised, so F(), which hands these bounds to
// histograms, must first run after that. The request tables use the array itself, whose size is
// known at compile time.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets(std::begin(kLatencyBounds), std::end(kLatencyBounds));

using CounterFamily = prometheus::Family<prometheus::Counter>;
using HistogramFamily = prometheus::Family<prometheus::Histogram>;

CounterFamily& Counters(prometheus::Registry& r, const char* name, const char* help) {
  return BuildCounter().Name(name).Help(help).Register(r);
}
HistogramFamily& Histograms(prometheus::Registry& r, const char* name, const char* help) {
  return BuildHistogram().Name(name).Help(help).Register(r);
}

// Every reason an asset event may be dropped for (see bus/intake.h).
constexpr const char* kDropReasons[] = {"bad_json",     "unknown_library", "unknown_definition", "invalid_library_name",
                                        "mongodb_refused", "mongodb_error", "slow_consumer", "oversized_id",
                                        "invalid_collection_name"};

// Member order matters: the registry comes first because the initialisers below register with it,
// and each family stands before the single series taken from it. Those single-series references
// spare their callers a label lookup.
struct Families {
  prometheus::Registry registry;
  CounterFamily& received =
      Counters(registry, "vorl_asset_events_received_total", "Asset events taken off the bus, by subject");
  CounterFamily& stored = Counters(registry, "vorl_asset_events_stored_total",
                                   "Asset events whose count snapshot was stored, by subject");
  CounterFamily& dropped = Counters(registry, "vorl_asset_events_dropped_total",
                                    "Asset events left without a snapshot, by subject and reason");
  HistogramFamily& store_seconds =
      Histograms(registry, "vorl_snapshot_store_duration_seconds",
                 "Time to look up the library, recount the definition and store its snapshot");
  prometheus::Histogram& store_histogram = store_seconds.Add({}, kLatencyBuckets);
  CounterFamily& counts =
      Counters(registry, "vorl_mongodb_counts_total", "Counts of a collection made, by outcome (ok, error)");
  HistogramFamily& count_seconds = Histograms(registry, "vorl_mongodb_count_duration_seconds",
                                              "Time of one count of a collection, by outcome");
  // Seconds, from a millisecond to two minutes: a count of a large collection.
  const prometheus::Histogram::BucketBoundaries count_buckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1,
                                                                 2.5,   5,     10,   20,   30,  60,   120};
  HistogramFamily& count_callers = Histograms(registry, "vorl_mongodb_count_callers",
                                              "Callers (events and requests) answered by one count");
  prometheus::Histogram& callers_histogram =
      count_callers.Add({}, prometheus::Histogram::BucketBoundaries{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000});
  CounterFamily& mongo_errors = Counters(registry, "vorl_mongodb_errors_total",
                                         "MongoDB operations that failed in the client, by operation");
  HistogramFamily& queue_seconds = Histograms(registry, "vorl_http_queue_wait_seconds",
                                              "Time a request waited for a handler thread");
  prometheus::Histogram& queue_histogram = queue_seconds.Add({}, kLatencyBuckets);
  CounterFamily& history = Counters(registry, "vorl_history_requests_total",
                                    "Count history requests by the source that answered (index, store)");
  CounterFamily& queue_full = Counters(registry, "vorl_http_queue_rejected_total",
                                       "Requests answered 503 because the handler queue was full");
  prometheus::Counter& queue_full_counter = queue_full.Add({});
  CounterFamily& envelope_errors =
      Counters(registry, "vorl_http_envelope_errors_total",
               "Answers whose envelope reports a failure (HTTP status 200), by route pattern and errorNo");

  // The label sets known in advance are shown at 0 from the start, so that
  // a rate or an alert sees the series before its first event.
  Families() {
    // Two subjects with nine reasons each give eighteen dropped series. A subject or reason
    // outside these lists still works, but its series appears only with its first event.
    for (const char* subject : {"asset.added", "asset.removed"}) {
      received.Add({{"subject", subject}});
      stored.Add({{"subject", subject}});
      for (const char* reason : kDropReasons) dropped.Add({{"subject", subject}, {"reason", reason}});
    }
    for (const char* operation : {"find", "count", "insert"}) mongo_errors.Add({{"operation", operation}});
    for (const char* outcome : {"ok", "error"}) {
      counts.Add({{"outcome", outcome}});
      // CountMade passes the same bounds again, but for a label set that exists Add returns the
      // series already there, so the bounds given here are the ones in force.
      count_seconds.Add({{"outcome", outcome}}, count_buckets);
    }
  }

  // Guards the four probes below. Exposition holds it while calling them, so a probe must not call
  // Exposition or a probe setter, or the thread would wait for its own lock. Once a setter has
  // returned, the old probe is no longer running and what it refers to can be destroyed.
  std::mutex probe_mu;
  std::function<NatsState()> nats_probe;
  std::function<double()> lag_probe;
  std::function<uint64_t()> output_drop_probe;
  std::function<HistoryIndexState()> history_probe;
};

Families& F() {
  static Families* f = new Families;  // lives until the process ends, past every static destructor
  return *f;
}

// Keeps the method label to ten values whatever a client sends. The match is exact, so "get"
// becomes OTHER. The result points to constant text, not into the argument.
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> known = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                            "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  for (std::string_view m : known) {
    if (m == method) return m;
  }
  return "OTHER";
}

// The request series are counted by the thread that served the request,
// each thread in its own table, and summed at the scrape: a request
// touches no count, lock or cache line that another thread writes.
struct TextHash {
  using is_transparent = void;
  // Taking a string_view here, with equal_to<> in TextMap, lets find work without building a
  // std::string, so looking up a known series allocates nothing.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// An unordered_map leaves its elements in place when it grows, so a reference to a value stays
// good while others are added. The atomics stored here could not be moved anyway.
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

struct RouteSeconds {
  // Each duration is counted in one bucket, not in the higher ones too; RequestFamilies makes them
  // cumulative. Fifteen bounds give sixteen buckets.
  std::array<std::atomic<uint64_t>, std::size(kLatencyBounds) + 1> buckets{};  // the last: above every bound
  std::atomic<double> sum{0};
};

// Written by one thread at a time with plain stores; its series are never
// removed, so what the thread found stays valid.
struct RequestTable {
  std::mutex mu;  // the thread takes it to add a series, the scrape to read them
  TextMap<std::atomic<uint64_t>> requests;  // by method, route and status, joined by '\0'
  TextMap<RouteSeconds> seconds;            // by route
};

// Every table made; a thread that ends leaves its table, counts and all,
// to the next thread that starts counting.
struct RequestTables {
  std::mutex mu;
  // Holding pointers keeps each table at its address when the vector grows, as the leases need.
  // Nothing is ever taken out, so the summed counters do not fall when a thread ends.
  std::vector<std::unique_ptr<RequestTable>> all;
  std::vector<RequestTable*> free;
};
RequestTables& Tables() {
  static RequestTables* t = new RequestTables;  // lives until the process ends
  return *t;
}

// Holds one table for one thread, from its first request until the thread ends. Return and reuse
// both happen under Tables().mu, so the next holder sees all that the last one wrote, although
// those writes were relaxed.
class TableLease {
 public:
  TableLease() {
    std::lock_guard lock(Tables().mu);
    // A new table is made only when no ended thread has left one, so their number follows the most
    // counting threads alive at once, not the number ever started.
    if (Tables().free.empty()) {
      table_ = Tables().all.emplace_back(std::make_unique<RequestTable>()).get();
    } else {
      table_ = Tables().free.back();
      Tables().free.pop_back();
    }
  }
  ~TableLease() {
    std::lock_guard lock(Tables().mu);
    Tables().free.push_back(table_);
  }
  // A copy would give the same table back twice, and two threads could then write to it at once.
  TableLease(const TableLease&) = delete;
  TableLease& operator=(const TableLease&) = delete;
  RequestTable& Table() { return *table_; }

 private:
  RequestTable* table_;
};

// Finds the value for key, or adds it at zero. The lookup takes no lock because only the leasing
// thread changes the map and the scrape merely reads it. Adding takes t.mu, since the scrape may
// be walking the map just then. The map must belong to t, or the wrong lock is held.
template <class Value>
Value& Series(RequestTable& t, TextMap<Value>& map, std::string_view key) {
  auto found = map.find(key);
  if (found != map.end()) return found->second;
  std::lock_guard lock(t.mu);
  return map.try_emplace(std::string(key)).first->second;
}

// Load and store are separate steps, which loses nothing while one thread writes n; with two
// writers an increment could vanish. The value is atomic so that the scrape can read it meanwhile.
template <class Number>
void Add(std::atomic<Number>& n, Number v) {
  n.store(n.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

}  // namespace

void HttpRequest(std::string_view method, std::string_view route, int status, std::chrono::duration<double> took) {
  thread_local TableLease lease;
  thread_local std::string key;
  RequestTable& t = lease.Table();
  std::string_view label = MethodLabel(method);
  std::string_view pattern = route.empty() ? std::string_view("unmatched") : route;
  // The longest int, -2147483648, takes 11 characters, so to_chars has room. It writes no
  // terminator, so the length comes from the end pointer it returns.
  char code[16];
  std::string_view status_text(code, static_cast<size_t>(std::to_chars(code, code + sizeof code, status).ptr - code));
  // RequestFamilies splits the key at its first two '\0', so the route pattern must not contain
  // one.
  key.assign(label).append(1, '\0').append(pattern).append(1, '\0').append(status_text);
  Add<uint64_t>(Series(t, t.requests, key), 1);
  RouteSeconds& seconds = Series(t, t.seconds, pattern);
  const double v = took.count();
  // Picks the first bound not below v, so bounds are inclusive: 0.003 s and exactly 0.005 s both
  // go to index 4 (bound 0.005). For 12 s the search reaches the end and gives 15, the extra
  // bucket.
  const size_t bucket =
      static_cast<size_t>(std::find_if(std::begin(kLatencyBounds), std::end(kLatencyBounds), [v](double b) { return b >= v; }) -
                          std::begin(kLatencyBounds));
  Add<uint64_t>(seconds.buckets[bucket], 1);
  Add(seconds.sum, v);
}

namespace {

// The request families as the registry's families of a counter and a
// histogram would show them: series in label order, buckets cumulative.
std::vector<prometheus::MetricFamily> RequestFamilies() {
  // The ordered maps merge a series found in several tables and sort it for output: 3 requests in
  // one table and 4 in another come out as 7 under one key.
  std::map<std::string, uint64_t> requests;
  struct Seconds {
    std::array<uint64_t, std::size(kLatencyBounds) + 1> buckets{};
    double sum = 0;
  };
  std::map<std::string, Seconds> seconds;
  {
    // The order is Tables().mu first, then a table's own mu. The recording side never holds both,
    // so the two cannot deadlock. The outer lock also keeps new tables from being added during the
    // walk.
    std::lock_guard lock(Tables().mu);
    for (const auto& t : Tables().all) {
      std::lock_guard table_lock(t->mu);
      for (const auto& [key, n] : t->requests) requests[key] += n.load(std::memory_order_relaxed);
      for (const auto& [route, s] : t->seconds) {
        Seconds& sum = seconds[route];
        for (size_t i = 0; i < s.buckets.size(); ++i) sum.buckets[i] += s.buckets[i].load(std::memory_order_relaxed);
        sum.sum += s.sum.load(std::memory_order_relaxed);
      }
    }
  }
  std::vector<prometheus::MetricFamily> out;
  if (!requests.empty()) {
    prometheus::MetricFamily& f = out.emplace_back();
    f.name = "vorl_http_requests_total";
    f.help = "HTTP requests by method, route pattern and status";
    f.type = prometheus::MetricType::Counter;
    // The '\0' that joins the labels sorts before every character they hold.
    for (const auto& [key, n] : requests) {
      // For GET, /a and 200 the separators are at a = 3 and b = 6, so the route is two characters
      // from position 4 and the status starts at 7.
      const size_t a = key.find('\0'), b = key.find('\0', a + 1);
      prometheus::ClientMetric& m = f.metric.emplace_back();
      m.label = {{"method", key.substr(0, a)}, {"route", key.substr(a + 1, b - a - 1)}, {"status", key.substr(b + 1)}};
      m.counter.value = static_cast<double>(n);
    }
  }
  if (!seconds.empty()) {
    prometheus::MetricFamily& f = out.emplace_back();
    f.name = "vorl_http_request_duration_seconds";
    f.help = "Time from a request read to its answer, by route pattern";
    f.type = prometheus::MetricType::Histogram;
    for (const auto& [route, s] : seconds) {
      prometheus::ClientMetric& m = f.metric.emplace_back();
      m.label = {{"route", route}};
      uint64_t cumulative = 0;
      for (size_t i = 0; i < s.buckets.size(); ++i) {
        // Bucket counts 2, 0, 1 become 2, 2, 3.
        cumulative += s.buckets[i];
        m.histogram.bucket.push_back({.cumulative_count = cumulative,
                                      .upper_bound = i < std::size(kLatencyBounds)
                                                         ? kLatencyBounds[i]
                                                         : std::numeric_limits<double>::infinity()});
      }
      // Taken from the buckets and not counted apart, so it equals the infinite bucket even when
      // requests are recorded during the read.
      m.histogram.sample_count = cumulative;
      m.histogram.sample_sum = s.sum;
    }
  }
  return out;
}

}  // namespace

void EnvelopeError(std::string_view route, int errorNo) {
  std::string pattern(route.empty() ? std::string_view("unmatched") : route);
  F().envelope_errors.Add({{"route", std::move(pattern)}, {"error_no", std::to_string(errorNo)}}).Increment();
}

void EnvelopeRoute(std::string_view route) {
  // Add without Increment makes the series and leaves it at 0; repeating the call changes nothing.
  // The route must be the same text that EnvelopeError gets later, or the failure goes to a
  // separate series.
  F().envelope_errors.Add({{"route", std::string(route)}, {"error_no", "500"}});
}

void EventReceived(std::string_view subject) { F().received.Add({{"subject", std::string(subject)}}).Increment(); }

void EventStored(std::string_view subject, std::chrono::duration<double> took) {
  F().stored.Add({{"subject", std::string(subject)}}).Increment();
  F().store_histogram.Observe(took.count());
}

void EventDropped(std::string_view subject, std::string_view reason, double count) {
  F().dropped.Add({{"subject", std::string(subject)}, {"reason", std::string(reason)}}).Increment(count);
}

void CountMade(bool ok, int callers, double seconds) {
  const std::string outcome = ok ? "ok" : "error";
  F().counts.Add({{"outcome", outcome}}).Increment();
  F().count_seconds.Add({{"outcome", outcome}}, F().count_buckets).Observe(seconds);
  // Has no outcome label, so failed counts are included. A count shared by 3 callers falls in the
  // bucket with bound 5.
  F().callers_histogram.Observe(callers);
}

void SetIntakeLagProbe(std::function<double()> probe) {
  std::lock_guard lock(F().probe_mu);
  F().lag_probe = std::move(probe);
}

void HttpQueueWait(std::chrono::duration<double> waited) { F().queue_histogram.Observe(waited.count()); }

void HttpQueueFull() { F().queue_full_counter.Increment(); }

void MongoError(std::string_view operation) {
  F().mongo_errors.Add({{"operation", std::string(operation)}}).Increment();
}

void SetNatsProbe(std::function<NatsState()> probe) {
  std::lock_guard lock(F().probe_mu);
  F().nats_probe = std::move(probe);
}

void HistoryRequest(std::string_view source) { F().history.Add({{"source", std::string(source)}}).Increment(); }

void SetHistoryIndexProbe(std::function<HistoryIndexState()> probe) {
  std::lock_guard lock(F().probe_mu);
  F().history_probe = std::move(probe);
}

void SetOutputDropProbe(std::function<uint64_t()> probe) {
  std::lock_guard lock(F().probe_mu);
  F().output_drop_probe = std::move(probe);
}

std::string Exposition() {
  // Where the registry would have put them: before its first counter and
  // its first histogram.
  std::vector<prometheus::MetricFamily> families;
  std::vector<prometheus::MetricFamily> requests = RequestFamilies();
  // RequestFamilies puts its counter family before its histogram family, so one iterator is
  // enough: each goes in just before the first collected family of its type. What finds no such
  // place is appended after the loop.
  auto next = requests.begin();
  for (auto& family : F().registry.Collect()) {
    while (next != requests.end() && next->type == family.type) families.push_back(std::move(*next++));
    families.push_back(std::move(family));
  }
  for (; next != requests.end(); ++next) families.push_back(std::move(*next));
  // These defaults are reported for a probe that is not set. The history value stays empty
  // instead, so its families are left out and not shown as zeros.
  NatsState nats;
  double lag = 0;
  uint64_t output_dropped = 0;
  std::optional<HistoryIndexState> history;
  {
    // Results are copied out under the lock and made into families after its release. A slow probe
    // holds up setters and other scrapes, but not the recording calls.
    std::lock_guard lock(F().probe_mu);
    if (F().history_probe) history = F().history_probe();
    if (F().nats_probe) nats = F().nats_probe();
    if (F().lag_probe) lag = F().lag_probe();
    if (F().output_drop_probe) output_dropped = F().output_drop_probe();
  }
  families.push_back(OneValueFamily("vorl_asset_intake_lag_seconds",
                                    "Seconds the oldest asset event taken and not yet finished has waited",
                                    prometheus::MetricType::Gauge, lag));
  families.push_back(OneValueFamily("vorl_nats_connected", "1 while the NATS connection is up, else 0",
                                prometheus::MetricType::Gauge, nats.connected ? 1 : 0));
  families.push_back(OneValueFamily("vorl_nats_reconnects_total", "Reconnections of the NATS connection",
                                prometheus::MetricType::Counter, static_cast<double>(nats.reconnects)));
  families.push_back(OneValueFamily("vorl_output_lines_dropped_total",
                                    "Printed lines dropped because standard output took nothing",
                                    prometheus::MetricType::Counter, static_cast<double>(output_dropped)));
  if (history) {
    families.push_back(OneValueFamily("vorl_history_index_appends_failed_total",
                                      "Appends to the history index that did not go through (the library's mark taken away)",
                                      prometheus::MetricType::Counter, static_cast<double>(history->appends_failed)));
    families.push_back(OneValueFamily("vorl_history_index_backfilled_total",
                                      "Snapshots written to the history index by backfills",
                                      prometheus::MetricType::Counter, static_cast<double>(history->backfilled)));
    families.push_back(OneValueFamily("vorl_history_index_backfills_running", "Backfills of the history index running",
                                      prometheus::MetricType::Gauge, static_cast<double>(history->backfills_running)));
    families.push_back(OneValueFamily("vorl_history_index_bytes_total",
                                      "Chunk bytes this instance wrote to the history index",
                                      prometheus::MetricType::Counter, static_cast<double>(history->bytes)));
    families.push_back(OneValueFamily("vorl_history_index_repairs_total",
                                      "Inconsistencies found in the history index (each takes the library's "
                                      "generation away and asks for a backfill)",
                                      prometheus::MetricType::Counter, static_cast<double>(history->repairs)));
    prometheus::MetricFamily fallbacks{"vorl_history_index_fallbacks_total",
                                       "History index reads read from MongoDB instead, by the reason the index did "
                                       "not vouch",
                                       prometheus::MetricType::Counter,
                                       {}};
    for (const auto& [reason, n] : history->fallbacks) {
      prometheus::ClientMetric m;
      m.label.push_back({"reason", reason});
      m.counter.value = static_cast<double>(n);
      fallbacks.metric.push_back(std::move(m));
    }
    families.push_back(std::move(fallbacks));
  }
  for (auto& family : ProcessFamilies()) families.push_back(std::move(family));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// Does not hold the request families or the probe and process values; those appear only in the
// text from Exposition.
prometheus::Registry& Registry() { return F().registry; }

}  // namespace metrics
