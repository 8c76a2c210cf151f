// Evaluation over a small table of series: counts as steps, offsets, the
// change over a range, aggregations, arithmetic and the bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/prom/evaluator.h"

namespace {

using namespace api::prom;

// Series in memory; Read hands out the samples in [from, to] and the last
// one before (what the store's source gives), given times only those of the
// latest millisecond at or before each (the least the contract allows), and
// notes the windows and times asked for.
class TableSource : public SeriesSource {
 public:
  std::vector<SelectedSeries> all;
  // Grows in step with the list of times below: one entry in each per Read, so equal indexes
  // belong to the same call.
  std::vector<std::pair<int64_t, int64_t>> reads;
  std::vector<std::vector<int64_t>> times;

  // Hands out labels and identity with the samples left empty, to be filled by Read. A series must
  // pass all the matchers, and an empty matcher list selects the whole table.
  ApiError Select(const std::vector<Matcher>& matchers, std::vector<SelectedSeries>& out) override {
    for (const SelectedSeries& s : all) {
      bool keep = true;
      for (const Matcher& m : matchers) keep = keep && m.Matches(LabelValue(s.labels, m.Name()));
      if (keep) out.push_back(SelectedSeries{s.labels, s.db, s.defId, {}});
    }
    return {};
  }
  // Finds each requested series in the table by its full label set and appends the samples to it.
  // The times thin out just the samples inside the window; the one before it is handed out
  // regardless.
  ApiError Read(std::vector<SelectedSeries>& series, int64_t from, int64_t to,
                const std::vector<int64_t>* at) override {
    reads.emplace_back(from, to);
    // A null list is noted as an empty one, so an empty entry means that the whole window was
    // asked for.
    times.push_back(at ? *at : std::vector<int64_t>{});
    for (SelectedSeries& s : series)
      for (const SelectedSeries& a : all)
        if (a.labels == s.labels) {
          std::vector<Sample> before;
          for (const Sample& x : a.samples) {
            // Overwritten by each earlier sample, so the last one before the window remains. This
            // relies on the table's samples being in time order.
            if (x.ms < from) before = {x};
            else if (x.ms <= to && (!at || LatestAtOrBefore(a.samples, *at, from, x.ms))) s.samples.push_back(x);
          }
          // Put in front, so that the samples stay in time order for the evaluator.
          s.samples.insert(s.samples.begin(), before.begin(), before.end());
        }
    return {};
  }

 private:
  // Whether ms is the latest millisecond of the window at or before one of the times.
  static bool LatestAtOrBefore(const std::vector<Sample>& samples, const std::vector<int64_t>& at, int64_t from,
                               int64_t ms) {
    // Compares milliseconds, not positions, so samples sharing one are kept together. For time
    // 25000 in a window from 0, series a has its latest at 20000, and both samples there (3 and 4)
    // are handed out.
    for (int64_t t : at) {
      // Stays at -1 when the window has no sample up to this time. The table's times are positive,
      // so that never equals a sample's.
      int64_t latest = -1;
      for (const Sample& x : samples)
        if (x.ms >= from && x.ms <= t) latest = std::max(latest, x.ms);
      if (latest == ms) return true;
    }
    return false;
  }
};

// The name and library are the same for all the series, so selection and grouping can tell them
// apart by definition and type alone.
SelectedSeries Def(const std::string& def, const std::string& type, std::vector<Sample> samples) {
  return SelectedSeries{{{"__name__", "m"}, {"definition", def}, {"library", "L"}, {"type_name", type}},
                        "db",
                        def,
                        std::move(samples)};
}

TableSource Table() {
  TableSource t;
  // Seconds as milliseconds: a at 10 (1), 20 (3), 20 (4, stored later), 45 (2); b at 5 (7), 40 (9);
  // c at 30 (5).
  t.all = {Def("a", "mesh", {{10000, 1}, {20000, 3}, {20000, 4}, {45000, 2}}), Def("b", "mesh", {{5000, 7}, {40000, 9}}),
           Def("c", "image", {{30000, 5}})};
  return t;
}

// (definition or the whole label set) -> value per step, "-" for none.
std::map<std::string, std::string> Evaluated(const std::string& query, Steps steps, TableSource& source,
                                       Limits limits = {100, 1000}) {
  // The parse result owns the expression and must stay alive through the evaluation. If parsing
  // fails, the expectation is noted and an empty map returned, so the null expression is never
  // followed.
  Parsed p = ParseQuery(query);
  EXPECT_TRUE(p.expr) << p.error;
  std::map<std::string, std::string> out;
  if (!p.expr) return out;
  Outcome o;
  ApiError err = Evaluate(*p.expr, steps, source, limits, o);
  if (err) {
    // Errors and plain numbers go under keys of their own, so a case can expect them in the same
    // map as series.
    out["error"] = std::to_string(err.status) + " " + err.message;
    return out;
  }
  if (o.scalar) {
    out["scalar"] = std::to_string(o.scalarValue);
    return out;
  }
  for (const OutSeries& s : o.series) {
    std::string key;
    // A series without labels, such as the result of count(m), gets the empty string as its key.
    for (const auto& [k, v] : s.labels) key += (key.empty() ? "" : ",") + k + "=" + v;
    std::string values;
    for (size_t i = 0; i < steps.count; ++i) {
      values += values.empty() ? "" : " ";
      if (!s.has[i]) {
        values += "-";
        continue;
      }
      std::string v = std::to_string(s.values[i]);
      // Trailing zeros go first, then a bare point: "5.500000" becomes "5.5" and "10.000000"
      // becomes "10." and then "10". The point stops the trimming before it reaches the zero of
      // 10.
      v.erase(v.find_last_not_of('0') + 1);
      if (v.back() == '.') v.pop_back();
      values += v;
    }
    out[key] = values;
  }
  return out;
}

const std::string A = "__name__=m,definition=a,library=L,type_name=mesh";
const std::string B = "__name__=m,definition=b,library=L,type_name=mesh";
const std::string C = "__name__=m,definition=c,library=L,type_name=image";

TEST(Evaluator, TheCountInForceAtEachStep) {
  const Steps every5s{0, 5000, 11};  // 0, 5, ..., 50 s
  // Worked from series a: delta over 20s at 45 s compares 4, in force at 25 s, with 2 and gives
  // -2; at 20 s nothing precedes the range, so it counts from the first sample, 4 - 1 = 3.
  // Increase over 40s at 50 s adds the rises 1 to 3 and 3 to 4, and leaves out the fall to 2.
  const struct {
    const char* name;
    const char* query;
    Steps steps;
    // Compared as a whole map, so a series too many fails as much as one missing. An empty map
    // expects no series at all.
    std::map<std::string, std::string> want;
  } cases[] = {
      {"steps; none before the first; the later stored of equal times",
       "m",
       every5s,
       {{A, "- - 1 1 4 4 4 4 4 2 2"}, {B, "- 7 7 7 7 7 7 7 9 9 9"}, {C, "- - - - - - 5 5 5 5 5"}}},
      {"a matcher", "m{definition=~\"a|c\", type_name!=\"image\"}", every5s, {{A, "- - 1 1 4 4 4 4 4 2 2"}}},
      {"offset looks back", "m{definition=\"a\"} offset 10s", every5s, {{A, "- - - - 1 1 4 4 4 4 4"}}},
      {"a negative offset looks ahead", "m{definition=\"a\"} offset -25s", every5s, {{A, "4 4 4 4 2 2 2 2 2 2 2"}}},
      {"delta: the change since the range's start, or since its first count",
       "delta(m{definition=\"a\"}[20s])",
       every5s,
       {{"definition=a,library=L,type_name=mesh", "- - 0 0 3 3 3 3 0 -2 -2"}}},
      {"increase: the sum of the rises", "increase(m{definition=\"a\"}[40s])", every5s,
       {{"definition=a,library=L,type_name=mesh", "- - 0 0 3 3 3 3 3 3 3"}}},
      {"sum by", "sum by (type_name) (m)", every5s,
       {{"type_name=image", "- - - - - - 5 5 5 5 5"}, {"type_name=mesh", "- 7 8 8 11 11 11 11 13 11 11"}}},
      {"min, max, avg, count over what has a count",
       "count(m)",
       every5s,
       {{"", "- 1 2 2 2 2 3 3 3 3 3"}}},
      {"min", "min without (definition, type_name) (m)", every5s, {{"library=L", "- 7 1 1 4 4 4 4 4 2 2"}}},
      {"max", "max(m)", every5s, {{"", "- 7 7 7 7 7 7 7 9 9 9"}}},
      {"avg", "avg by (library) (m)", every5s,
       {{"library=L", "- 7 4 4 5.5 5.5 5.333333 5.333333 6 5.333333 5.333333"}}},
      {"arithmetic drops the name", "2 * m{definition=\"b\"} - 1", every5s,
       {{"definition=b,library=L,type_name=mesh", "- 13 13 13 13 13 13 13 17 17 17"}}},
      {"a number on the left", "100 / m{definition=\"c\"}", Steps{30000, 1000, 1},
       {{"definition=c,library=L,type_name=image", "20"}}},
      {"negation", "-m{definition=\"c\"}", Steps{30000, 1000, 1}, {{"definition=c,library=L,type_name=image", "-5"}}},
      {"a number alone", "1 + 1", every5s, {{"scalar", "2.000000"}}},
      {"nothing selected", "m{definition=\"zz\"}", every5s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, since reading adds to its notes.
    TableSource t = Table();
    EXPECT_EQ(Evaluated(c.query, c.steps, t), c.want);
  }
}

TEST(Evaluator, ReadsTheWindowTheStepsOffsetAndRangeNeed) {
  TableSource t = Table();
  // The steps are 10, 15 and 20 s. The offset moves them to 5, 10 and 15 s, and the 20 s range
  // reaches back from the first to -15 s, so the window is -15000 to 15000.
  Evaluated("delta(m{definition=\"a\"}[20s] offset 5s)", Steps{10000, 5000, 3}, t);
  EXPECT_EQ(t.reads, (std::vector<std::pair<int64_t, int64_t>>{{-15000, 15000}}));
  // A range function reads every snapshot; a plain selector only what each step needs.
  EXPECT_EQ(t.times, (std::vector<std::vector<int64_t>>{{}}));
  // Runs on the same table, so its notes come after the first query's and are read from the back.
  Evaluated("m{definition=\"a\"} offset 5s", Steps{10000, 5000, 3}, t);
  EXPECT_EQ(t.reads.back(), (std::pair<int64_t, int64_t>{5000, 15000}));
  // One time per step, each moved back by the offset: 10000 - 5000 = 5000, and so on.
  EXPECT_EQ(t.times.back(), (std::vector<int64_t>{5000, 10000, 15000}));
}

TEST(Evaluator, RefusesPastTheBoundsBeforeReading) {
  TableSource t = Table();
  EXPECT_EQ(Evaluated("m", Steps{0, 1000, 10}, t, Limits{2, 1000}),
            (std::map<std::string, std::string>{
                {"error", "422 the query selects more than 2 series (Prometheus.MaxSeries); narrow the selector"}}));
  // Three series at 10 steps make 30 points, one more than allowed.
  EXPECT_EQ(Evaluated("m", Steps{0, 1000, 10}, t, Limits{3, 29}),
            (std::map<std::string, std::string>{
                {"error", "422 the query would take 30 points, more than 29 (Prometheus.MaxPoints); use a larger "
                          "step or a shorter range"}}));
  // Checked before the last query, which is within the bounds and does read.
  EXPECT_TRUE(t.reads.empty());
  // Both bounds are inclusive: exactly 3 series and 30 points still pass.
  EXPECT_EQ(Evaluated("m", Steps{0, 1000, 10}, t, Limits{3, 30}).count("error"), 0u);
}

}  // namespace
