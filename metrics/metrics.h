#pragma once

// The service's metric families in one process-wide registry, and the text
// exposition of them with the process metrics. Every call is thread-safe;
// label values come from a fixed set or from the caller's bounded choices.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
}

namespace metrics {

// One finished HTTP request. route: the matched route pattern, empty when
// no route matched (labelled "unmatched"); an unusual method is "OTHER".
void HttpRequest(std::string_view method, std::string_view route, int status, std::chrono::duration<double> took);

// A route answered with the envelope's "errorNo" not 200 (HTTP status 200
// all the same): a failure the request counter shows as status 200 only.
void EnvelopeError(std::string_view route, int errorNo);
// A route that answers in the envelope: its failure series (errorNo 500)
// is shown at 0 from now on.
void EnvelopeRoute(std::string_view route);

// A request waited this long for a handler thread.
void HttpQueueWait(std::chrono::duration<double> waited);
// A request was refused because the handler queue was full.
void HttpQueueFull();

// An asset event taken off `subject`.
void EventReceived(std::string_view subject);
// Its snapshot was stored after `took` (library lookup, recount, insert).
void EventStored(std::string_view subject, std::chrono::duration<double> took);
// It was left without a snapshot, for `reason` (a short fixed word).
void EventDropped(std::string_view subject, std::string_view reason, double count = 1);

// One count of a collection finished: whether it succeeded, the callers it
// answered, and how long its query took.
void CountMade(bool ok, int callers, double seconds);
// Asked at every scrape: seconds the oldest event of the intake has waited
// (0 when none waits); unset: 0.
void SetIntakeLagProbe(std::function<double()> probe);

// A MongoDB operation ("find", "count", "insert", ...) failed in the client.
void MongoError(std::string_view operation);

// The NATS connection as the scrape finds it.
struct NatsState {
  bool connected = false;
  uint64_t reconnects = 0;  // since the connection was made
};
// Asked at every scrape; unset: the connection reads as down.
void SetNatsProbe(std::function<NatsState()> probe);

// Printed lines dropped because standard output took nothing; asked at
// every scrape (unset: 0).
void SetOutputDropProbe(std::function<uint64_t()> probe);

// A count history request answered from `source`: "index" or "store".
void HistoryRequest(std::string_view source);

// The history index as the scrape finds it.
struct HistoryIndexState {
  uint64_t appends_failed = 0;
  uint64_t backfilled = 0;  // snapshots written by backfills
  uint64_t bytes = 0;       // chunk bytes written by this instance
  int64_t backfills_running = 0;
  uint64_t repairs = 0;  // inconsistencies found in the index, each a repair asked for
  // Reads the index did not answer (read from MongoDB), by reason.
  std::vector<std::pair<std::string, uint64_t>> fallbacks;
};
// Asked at every scrape; unset: the families are left out.
void SetHistoryIndexProbe(std::function<HistoryIndexState()> probe);

// The text exposition format of every family, process metrics included.
std::string Exposition();

// The registry, for tests that read values back.
prometheus::Registry& Registry();

}  // namespace metrics
