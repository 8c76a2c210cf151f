/*
 * Computes a parsed query's values at evenly spaced steps, in two passes. The first collects the
 * expression's selectors, has the source name their series, checks the limits and reads the
 * samples; the second works up the tree from those samples alone. The passes share a list of
 * selections keyed by the address of the selector's node, so the expression must stay alive and in
 * place until the evaluation ends.
 */
#include "api/prom/evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace api::prom {
namespace {

constexpr std::string_view kNameLabel = "__name__";

ApiError TooManySeries(const Limits& limits) {
  return Execution("the query selects more than " + std::to_string(limits.maxSeries) +
                   " series (Prometheus.MaxSeries); narrow the selector");
}

struct Selection {
  const Node* node;
  std::vector<SelectedSeries> series;
};

class Evaluation {
 public:
  Evaluation(const Steps& steps, SeriesSource& source, const Limits& limits)
      : steps_(steps), source_(source), limits_(limits) {}

  // Selects everything before it reads anything, so a query over a limit is refused before a
  // sample is loaded. A series named by two selectors counts twice. With 3 series from one
  // selector, 2 from another and 100 steps, points is (3 + 2) * 100 = 500.
  ApiError Prepare(const Node& expr) {
    std::vector<const Node*> selectors;
    CollectSelectors(expr, selectors);
    int64_t series = 0, points = 0;
    for (const Node* s : selectors) {
      Selection& sel = selections_.emplace_back(Selection{s, {}});
      if (ApiError err = source_.Select(s->matchers, sel.series)) return err;
      series += static_cast<int64_t>(sel.series.size());
      if (series > limits_.maxSeries) return TooManySeries(limits_);
      points += static_cast<int64_t>(sel.series.size()) * static_cast<int64_t>(steps_.count);
    }
    if (points > limits_.maxPoints)
      return Execution("the query would take " + std::to_string(points) + " points, more than " +
                       std::to_string(limits_.maxPoints) + " (Prometheus.MaxPoints); use a larger step or a shorter range");
    for (Selection& sel : selections_) {
      if (sel.series.empty()) continue;
      // The window starts one range before the first step, and the offset shifts it whole: steps
      // from 100 s to 200 s with an offset of 10 s and a range of 60 s read 30 s to 190 s.
      const int64_t from = steps_.At(0) - sel.node->offsetMs - sel.node->rangeMs;
      const int64_t to = steps_.At(steps_.count - 1) - sel.node->offsetMs;
      // A plain selector needs the count in force at each step only; a range
      // function every snapshot of its ranges.
      std::vector<int64_t> times;
      if (sel.node->rangeMs == 0)
        for (size_t i = 0; i < steps_.count; ++i) times.push_back(steps_.At(i) - sel.node->offsetMs);
      if (ApiError err = source_.Read(sel.series, from, to, sel.node->rangeMs == 0 ? &times : nullptr)) return err;
    }
    return {};
  }

  // A number, or the series of a value.
  struct Value {
    bool scalar = false;
    double number = 0;
    std::vector<OutSeries> series;
  };

  Value Eval(const Node& n) {
    switch (n.kind) {
      case NodeKind::kNumber:
        return Value{true, n.number, {}};
      case NodeKind::kSelector:
        return Select(n, nullptr);
      case NodeKind::kCall:
        // The selector goes straight to Select with the function's name, not through Eval, because
        // a function needs the samples of its range and not one value per step.
        return Select(*n.args[0], &n.op);
      case NodeKind::kNegate: {
        Value v = Eval(*n.args[0]);
        for (OutSeries& s : v.series) {
          DropName(s.labels);
          for (double& x : s.values) x = -x;
        }
        return v;
      }
      case NodeKind::kBinary: {
        Value a = Eval(*n.args[0]);
        Value b = Eval(*n.args[1]);
        const bool scalarLeft = a.scalar;
        Value v = scalarLeft ? std::move(b) : std::move(a);
        // The number is read from the side that was not moved from, and the operand order is kept:
        // 10 - x with x = 4 gives 6, x - 10 gives -6.
        const double k = scalarLeft ? a.number : b.number;
        for (OutSeries& s : v.series) {
          DropName(s.labels);
          for (double& x : s.values) x = scalarLeft ? Arithmetic(n.op, k, x) : Arithmetic(n.op, x, k);
        }
        return v;
      }
      case NodeKind::kAggregate:
        return Aggregate(n, Eval(*n.args[0]));
    }
    return {};
  }

 private:
  // Negation, arithmetic and range functions yield something other than the metric itself, so they
  // drop its name; a plain selector keeps it.
  static void DropName(Labels& labels) {
    std::erase_if(labels, [](const auto& l) { return l.first == kNameLabel; });
  }

  // The selector's series at every step, or a function of its range.
  Value Select(const Node& sel, const std::string* function) {
    const Selection* found = nullptr;
    for (const Selection& s : selections_)
      if (s.node == &sel) found = &s;
    Value v;
    if (!found) return v;
    for (const SelectedSeries& in : found->series) {
      OutSeries out;
      out.labels = in.labels;
      if (function) DropName(out.labels);
      out.values.assign(steps_.count, 0);
      out.has.assign(steps_.count, 0);
      const auto& samples = in.samples;
      // rises[k]: the sum of the rises from the first sample up to sample k
      std::vector<double> rises;
      if (function && *function == "increase") {
        // A running sum turns each step into one subtraction. Samples 5, 8, 3, 4 give rises 0, 3,
        // 3, 4: over all of them increase is 4, as the fall adds nothing, while delta is 4 - 5 =
        // -1.
        rises.resize(samples.size());
        for (size_t k = 1; k < samples.size(); ++k)
          rises[k] = rises[k - 1] + std::max(0.0, samples[k].value - samples[k - 1].value);
      }
      bool any = false;
      for (size_t i = 0; i < steps_.count; ++i) {
        const int64_t t = steps_.At(i) - sel.offsetMs;
        const ptrdiff_t end = Last(samples, t);
        // Before the first sample the step stays absent, which is not the same as 0.
        if (end < 0) continue;
        if (!function) {
          out.values[i] = samples[end].value;
        } else {
          // The count in force at the range's start, else its first sample.
          ptrdiff_t begin = Last(samples, t - sel.rangeMs);
          if (begin < 0) begin = 0;
          out.values[i] = *function == "delta" ? samples[end].value - samples[begin].value : rises[end] - rises[begin];
        }
        out.has[i] = 1;
        any = true;
      }
      // A series without a value at any step is dropped. The instant query counts on this when it
      // reads values[0] without looking at has.
      if (any) v.series.push_back(std::move(out));
    }
    return v;
  }

  // Index of the last sample at or before t; -1 when there is none.
  static ptrdiff_t Last(const std::vector<Sample>& samples, int64_t t) {
    // Finds the first sample later than t and steps back one, so the last of several samples in
    // one millisecond wins: times 10, 20, 20 with t = 20 give index 2. The samples must be in time
    // order.
    auto it = std::upper_bound(samples.begin(), samples.end(), t, [](int64_t x, const Sample& s) { return x < s.ms; });
    return (it - samples.begin()) - 1;
  }

  Value Aggregate(const Node& n, Value in) {
    std::map<Labels, size_t> groups;
    Value v;
    struct Acc {
      std::vector<double> value;
      std::vector<int64_t> count;
    };
    std::vector<Acc> accs;
    for (OutSeries& s : in.series) {
      Labels key;
      for (auto& l : s.labels) {
        if (l.first == kNameLabel) continue;
        const bool listed = std::find(n.grouping.begin(), n.grouping.end(), l.first) != n.grouping.end();
        // Grouping "by" keeps the listed labels, "without" the others: labels a and b with a
        // listed give the key a or the key b. With nothing listed and no "without", every key is
        // empty and all series fall into one group.
        if (listed != n.without) key.push_back(l);
      }
      // The current size is the index the new accumulator is about to get; emplace ignores it when
      // the group exists already.
      auto [it, added] = groups.emplace(std::move(key), accs.size());
      if (added) accs.push_back(Acc{std::vector<double>(steps_.count, 0), std::vector<int64_t>(steps_.count, 0)});
      Acc& acc = accs[it->second];
      for (size_t i = 0; i < steps_.count; ++i) {
        if (!s.has[i]) continue;
        const double x = s.values[i];
        double& a = acc.value[i];
        // The first value seeds the slot, so min and max do not start from 0. A NaN gives way to a
        // later number, which leaves min or max NaN only when every value is.
        if (acc.count[i] == 0) a = n.op == "count" ? 0 : x;
        else if (n.op == "sum" || n.op == "avg") a += x;
        else if (n.op == "min") a = (x < a || std::isnan(a)) ? x : a;
        else if (n.op == "max") a = (x > a || std::isnan(a)) ? x : a;
        ++acc.count[i];
      }
    }
    for (auto& [labels, index] : groups) {
      Acc& acc = accs[index];
      OutSeries out;
      out.labels = labels;
      out.values.assign(steps_.count, 0);
      out.has.assign(steps_.count, 0);
      for (size_t i = 0; i < steps_.count; ++i) {
        if (acc.count[i] == 0) continue;
        out.has[i] = 1;
        out.values[i] = n.op == "count"  ? static_cast<double>(acc.count[i])
                        : n.op == "avg" ? acc.value[i] / static_cast<double>(acc.count[i])
                                        : acc.value[i];
      }
      v.series.push_back(std::move(out));
    }
    return v;
  }

  const Steps& steps_;
  SeriesSource& source_;
  const Limits& limits_;
  std::vector<Selection> selections_;
};

}  // namespace

// A missing label reads as empty, like one with an empty value. The view points into the labels
// and must not outlive them.
std::string_view LabelValue(const Labels& labels, std::string_view name) {
  for (const auto& [k, v] : labels)
    if (k == name) return v;
  return {};
}

ApiError BadData(std::string message) { return ApiError{400, "bad_data", std::move(message)}; }
ApiError Execution(std::string message) { return ApiError{422, "execution", std::move(message)}; }
ApiError Unavailable(std::string message) { return ApiError{503, "unavailable", std::move(message)}; }

void CollectSelectors(const Node& expr, std::vector<const Node*>& out) {
  if (expr.kind == NodeKind::kSelector) out.push_back(&expr);
  for (const auto& child : expr.args) CollectSelectors(*child, out);
}

// Appends to out and checks its total size, so the limit covers all selectors together, duplicates
// included.
ApiError SelectAll(const std::vector<const Node*>& selectors, SeriesSource& source, const Limits& limits,
                   std::vector<SelectedSeries>& out) {
  for (const Node* s : selectors) {
    if (ApiError err = source.Select(s->matchers, out)) return err;
    if (static_cast<int64_t>(out.size()) > limits.maxSeries) return TooManySeries(limits);
  }
  return {};
}

ApiError Evaluate(const Node& expr, const Steps& steps, SeriesSource& source, const Limits& limits, Outcome& out) {
  Evaluation e(steps, source, limits);
  if (ApiError err = e.Prepare(expr)) return err;
  Evaluation::Value v = e.Eval(expr);
  out.scalar = v.scalar;
  out.scalarValue = v.number;
  out.series = std::move(v.series);
  // Sorting makes the answer independent of the order in which the source named the series.
  std::sort(out.series.begin(), out.series.end(),
            [](const OutSeries& a, const OutSeries& b) { return a.labels < b.labels; });
  return {};
}

}  // namespace api::prom
