#pragma once

// Evaluates a parsed query at a list of evenly spaced times over the count
// series a source selects. A count is a step function: its value at t is the
// last snapshot at or before t, with no look-back limit and no value before
// the first snapshot.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/prom/query_parser.h"

namespace api::prom {

// Label pairs sorted by name.
using Labels = std::vector<std::pair<std::string, std::string>>;
std::string_view LabelValue(const Labels& labels, std::string_view name);

// A refusal in the API's own form: its HTTP status and errorType.
struct ApiError {
  int status = 0;  // 0: none
  std::string type;
  std::string message;
  explicit operator bool() const { return status != 0; }
};
ApiError BadData(std::string message);
ApiError Execution(std::string message);
ApiError Unavailable(std::string message);

struct Sample {
  int64_t ms = 0;
  double value = 0;
};

// One series a selector names, and once read, its snapshots in time order:
// those of the window asked for (or of the times asked for, see Read) and
// the last one before it.
struct SelectedSeries {
  Labels labels;
  std::string db;     // the library's own database
  std::string defId;  // the definition
  std::vector<Sample> samples;
};

class SeriesSource {
 public:
  virtual ~SeriesSource() = default;
  // The series the matchers select (their samples not read yet).
  virtual ApiError Select(const std::vector<Matcher>& matchers, std::vector<SelectedSeries>& out) = 0;
  // Fills each series' samples for the window [fromMs, toMs]: every one,
  // or, given `at` (ascending times inside the window), at least those of
  // the latest millisecond at or before each time.
  virtual ApiError Read(std::vector<SelectedSeries>& series, int64_t fromMs, int64_t toMs,
                        const std::vector<int64_t>* at) = 0;
};

struct Steps {
  int64_t startMs = 0;
  int64_t stepMs = 1;
  size_t count = 1;
  int64_t At(size_t i) const { return startMs + static_cast<int64_t>(i) * stepMs; }
};

struct Limits {
  int64_t maxSeries = 0;
  int64_t maxPoints = 0;
};

struct OutSeries {
  Labels labels;
  std::vector<double> values;  // one per step
  std::vector<char> has;       // whether the step has a value
};

struct Outcome {
  bool scalar = false;
  double scalarValue = 0;
  std::vector<OutSeries> series;  // sorted by labels
};

ApiError Evaluate(const Node& expr, const Steps& steps, SeriesSource& source, const Limits& limits, Outcome& out);

// The series every selector of expr names, their count checked against the
// limits (for the metadata routes).
ApiError SelectAll(const std::vector<const Node*>& selectors, SeriesSource& source, const Limits& limits,
                   std::vector<SelectedSeries>& out);

// The selectors of expr, in the order they are written.
void CollectSelectors(const Node& expr, std::vector<const Node*>& out);

}  // namespace api::prom
