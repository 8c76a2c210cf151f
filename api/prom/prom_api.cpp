/*
 * Answers the Prometheus HTTP API over the count series. Each route runs through one wrapper,
 * which checks the token if the mode asks for it, calls the endpoint and writes its data or its
 * error as JSON. The query endpoints parse their parameters and expression, evaluate it over a
 * source made for that request and shape the outcome; the metadata endpoints select series and
 * list their labels. Endpoints write no answer themselves: they fill a JSON value and return an
 * error, which is empty on success.
 */
#include "api/prom/prom_api.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <set>

#include "api/api.h"
#include "api/engine/request_context.h"
#include "api/jwt.h"
#include "api/prom/count_source.h"
#include "api/prom/evaluator.h"
#include "conf/app_conf.h"

namespace api {
namespace {

using prom::ApiError;
using prom::BadData;

// The most points a series of a range query may have, as Prometheus limits it.
constexpr int64_t kMostPointsPerSeries = 11000;
// Times are kept within this many seconds of 1970.
constexpr double kMostSeconds = 1e11;

// Returns -1 for a character that is no hex digit, which FormDecode uses to recognise a broken
// escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a broken escape stays as it is.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must lie inside the text, so "%4" at the end is copied as it is, while "%41"
      // becomes "A".
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Holds decoded copies of the parameters in the order they came, repeated names included. Get
// returns the first of a name, so the URL wins over the body; All returns each one, as match[]
// needs.
class Params {
 public:
  // The URL's query, then a form body.
  explicit Params(const engine::RequestContext& c) {
    Add(c.RawQuery());
    // Only a POST with a form content type has its body read as parameters; the prefix test lets a
    // charset follow the type.
    if (c.Method() == "POST" && c.Header("Content-Type").starts_with("application/x-www-form-urlencoded"))
      Add(c.Body());
  }
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : all_)
      if (k == name) return v;
    return std::nullopt;
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : all_)
      if (k == name) out.push_back(v);
    return out;
  }

 private:
  void Add(std::string_view text) {
    while (!text.empty()) {
      size_t amp = text.find('&');
      std::string_view pair = text.substr(0, amp);
      text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
      if (pair.empty()) continue;
      // Splits at the first "=" only, so a value may contain more of them: "query=a=b" gives the
      // value "a=b". A name without "=" gets an empty value. Decoding comes after the split, so an
      // escaped "&" or "=" does not separate anything.
      size_t eq = pair.find('=');
      all_.emplace_back(FormDecode(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1)));
    }
  }
  std::vector<std::pair<std::string, std::string>> all_;
};

ApiError Invalid(std::string_view param, const std::string& why) {
  return BadData("invalid parameter \"" + std::string(param) + "\": " + why);
}

// Seconds (a decimal number) or RFC 3339, in milliseconds.
ApiError ParseTime(std::string_view param, const std::string& text, int64_t& ms) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  // The number must take up the whole text; otherwise a date would be read as its leading year.
  // Infinity, NaN and numbers out of range fall through to the date parser.
  if (!text.empty() && ptr == end && ec == std::errc() && std::isfinite(seconds)) {
    // Clamping comes before the conversion: 1e11 seconds is 1e14 ms, which fits an int64_t with
    // ample room for offsets and ranges, while an unclamped 1e300 would not convert. 1.5 gives
    // 1500.
    seconds = std::clamp(seconds, -kMostSeconds, kMostSeconds);
    ms = static_cast<int64_t>(std::llround(seconds * 1000));
    return {};
  }
  auto [t, err] = comm::ParseRFC3339(text);
  if (!err) {
    const double s = std::clamp(static_cast<double>(t.UnixSeconds()), -kMostSeconds, kMostSeconds);
    // The fraction is cut to whole milliseconds, not rounded: 999999 ns adds 0.
    ms = static_cast<int64_t>(s) * 1000 + t.Nanos() / 1000000;
    return {};
  }
  return Invalid(param, "cannot parse \"" + text + "\" to a valid timestamp");
}

// Treats an empty parameter like a missing one. Where a time is required, callers use ParseTime
// directly, which refuses the empty text.
ApiError TimeParam(const Params& p, std::string_view name, int64_t fallback, int64_t& ms) {
  auto v = p.Get(name);
  if (!v || v->empty()) {
    ms = fallback;
    return {};
  }
  return ParseTime(name, *v, ms);
}

// The parsed result owns the expression, so the caller must keep it for as long as nodes or
// selectors of it are in use.
ApiError ParseExpr(const std::string& text, std::string_view param, prom::Parsed& out) {
  out = prom::ParseQuery(text);
  if (!out.expr) return Invalid(param, out.error);
  return {};
}

// ---- answers ----

// JSON with every number in plain decimals: clients read a sample's time
// as digits with an optional fraction, never with an exponent.
void Serialize(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the library's serializer for their quotes and escapes.
        out += boost::json::serialize(boost::json::string(k));
        out += ':';
        Serialize(x, out);
      }
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Serialize(x, out);
      }
      out += ']';
      return;
    }
    case boost::json::kind::double_: {
      char buf[64];
      // The doubles in these answers are sample times, kept within kMostSeconds, so 12 digits and
      // a short fraction fit the buffer. 1700000000500 ms is written as 1700000000.5.
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
      out.append(buf, ec == std::errc() ? ptr : buf);
      return;
    }
    default:
      out += boost::json::serialize(v);
  }
}

void WriteAnswer(engine::RequestContext& c, int status, const boost::json::object& body) {
  std::string text;
  Serialize(body, text);
  c.Data(status, "application/json", std::move(text));
}

void WriteError(engine::RequestContext& c, const ApiError& err) {
  boost::json::object body;
  body["status"] = "error";
  body["errorType"] = err.type;
  body["error"] = err.message;
  WriteAnswer(c, err.status, body);
}

void WriteData(engine::RequestContext& c, boost::json::value data) {
  boost::json::object body;
  body["status"] = "success";
  body["data"] = std::move(data);
  WriteAnswer(c, 200, body);
}

// A sample value as the API writes it: a text, the shortest that reads back.
std::string ValueText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Plain decimals are preferred, but 1e300 would need 301 digits and overflows the buffer; it is
  // then written in the shorter form with an exponent.
  if (ec != std::errc()) ptr = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, ptr);
}

// One [time, value] pair, with the time in seconds: 1500 ms and a count of 7 give [1.5, "7"].
boost::json::array Point(int64_t ms, double v) {
  return boost::json::array{static_cast<double>(ms) / 1000.0, ValueText(v)};
}

boost::json::object Metric(const prom::Labels& labels) {
  boost::json::object out;
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

// What an endpoint needs from the service and the call, built anew for each request. The service
// is borrowed.
struct Request {
  const Service* svc;
  comm::ContextPtr ctx;
  prom::Limits limits;
  prom::ReadMode mode;
};

Request RequestOf(const Service& svc, const engine::RequestContext& c) {
  const conf::PrometheusConf& pc = svc.Conf->Prometheus;
  const auto timeout = std::chrono::seconds(
      conf::MongoConf::Bound(svc.Conf->Mongo.RequestTimeoutSecond, conf::MongoConf::kRequestTimeoutSecond));
  // The deadline runs from the start of the request, so time spent before this point counts
  // against it. A limit of zero or less means the default, not "unlimited"; for the read mode, any
  // value but zero turns the option on.
  return Request{&svc, comm::Context::WithDeadline(c.Cancellation(), c.Start() + timeout),
                 prom::Limits{pc.MaxSeries > 0 ? pc.MaxSeries : conf::PrometheusConf::kMaxSeries,
                              pc.MaxPoints > 0 ? pc.MaxPoints : conf::PrometheusConf::kMaxPoints},
                 prom::ReadMode{pc.IndexPerStep != 0, pc.RecordPerStep != 0}};
}

// The source lives for one evaluation, so the libraries it has found are not carried over to the
// next request. The store is required even when the expression is a plain number.
ApiError Evaluate(const Request& r, const prom::Node& expr, const prom::Steps& steps, prom::Outcome& out) {
  if (!r.svc->Store) return prom::Unavailable("no store");
  prom::CountSource source(*r.svc->Store, r.ctx, r.mode);
  return prom::Evaluate(expr, steps, source, r.limits, out);
}

ApiError QueryRange(const Request& r, const Params& p, boost::json::value& data) {
  prom::Parsed parsed;
  if (ApiError err = ParseExpr(p.Get("query").value_or(""), "query", parsed)) return err;
  int64_t start = 0, end = 0, step = 0;
  // Unlike the instant query's time, start and end have no fallback: a missing one is parsed as an
  // empty text and refused.
  if (ApiError err = ParseTime("start", p.Get("start").value_or(""), start)) return err;
  if (ApiError err = ParseTime("end", p.Get("end").value_or(""), end)) return err;
  if (end < start) return Invalid("end", "end timestamp must not be before start time");
  const std::string stepText = p.Get("step").value_or("");
  if (!prom::ParseDuration(stepText, step))
    return Invalid("step", "cannot parse \"" + stepText + "\" to a valid duration");
  // Must stay ahead of the division by step below.
  if (step <= 0)
    return Invalid("step", "zero or negative query resolution step widths are not accepted. Try a positive integer");
  if ((end - start) / step > kMostPointsPerSeries)
    return BadData("exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query resolution "
                   "(?step=XX)");
  // The first step falls on start, and the last is the latest one not after end: 0 s to 100 s at a
  // step of 30 s gives 3 + 1 = 4 steps, at 0, 30, 60 and 90 s.
  prom::Steps steps{start, step, static_cast<size_t>((end - start) / step) + 1};
  prom::Outcome out;
  if (ApiError err = Evaluate(r, *parsed.expr, steps, out)) return err;
  boost::json::array result;
  // A matrix has no scalar form, so a number becomes one series without labels that repeats it at
  // every step.
  if (out.scalar) {
    boost::json::array values;
    for (size_t i = 0; i < steps.count; ++i) values.push_back(Point(steps.At(i), out.scalarValue));
    result.push_back(boost::json::object{{"metric", boost::json::object{}}, {"values", std::move(values)}});
  }
  for (const prom::OutSeries& s : out.series) {
    boost::json::array values;
    // Steps without a value are left out of the list, not written as 0 or null.
    for (size_t i = 0; i < steps.count; ++i)
      if (s.has[i]) values.push_back(Point(steps.At(i), s.values[i]));
    result.push_back(boost::json::object{{"metric", Metric(s.labels)}, {"values", std::move(values)}});
  }
  data = boost::json::object{{"resultType", "matrix"}, {"result", std::move(result)}};
  return {};
}

ApiError Query(const Request& r, const Params& p, boost::json::value& data) {
  prom::Parsed parsed;
  if (ApiError err = ParseExpr(p.Get("query").value_or(""), "query", parsed)) return err;
  int64_t at = 0;
  if (ApiError err = TimeParam(p, "time", comm::Time::Now().UnixMillis(), at)) return err;
  prom::Outcome out;
  // One step at the asked time; with a count of 1 the step width has no effect.
  if (ApiError err = Evaluate(r, *parsed.expr, prom::Steps{at, 1, 1}, out)) return err;
  if (out.scalar) {
    data = boost::json::object{{"resultType", "scalar"}, {"result", Point(at, out.scalarValue)}};
    return {};
  }
  boost::json::array result;
  // values[0] needs no look at has: evaluation drops series without any value, and here there is
  // only one step.
  for (const prom::OutSeries& s : out.series)
    result.push_back(boost::json::object{{"metric", Metric(s.labels)}, {"value", Point(at, s.values[0])}});
  data = boost::json::object{{"resultType", "vector"}, {"result", std::move(result)}};
  return {};
}

// Whether a request names a start or an end.
bool Windowed(const Params& p) { return !p.Get("start").value_or("").empty() || !p.Get("end").value_or("").empty(); }

// The series of every match[] (each a plain selector), without duplicates;
// given a start or an end, only those with a sample in the window: counts
// are steps, so those with a snapshot at or before its end.
ApiError Matched(const Request& r, const Params& p, bool required, std::vector<prom::Labels>& out) {
  const std::vector<std::string> matches = p.All("match[]");
  if (matches.empty() && required) return BadData("no match[] parameter provided");
  int64_t start = 0, end = 0;
  const int64_t latest = static_cast<int64_t>(kMostSeconds) * 1000;
  // The fallbacks are the far ends of the time range, so either bound may be given alone. With
  // only a start, end lies beyond any ordinary snapshot and a series with any snapshot stays.
  if (ApiError err = TimeParam(p, "start", -latest, start)) return err;
  if (ApiError err = TimeParam(p, "end", latest, end)) return err;
  if (end < start) return Invalid("end", "end timestamp must not be before start time");
  std::vector<prom::Parsed> parsed(matches.size());
  std::vector<const prom::Node*> selectors;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (ApiError err = ParseExpr(matches[i], "match[]", parsed[i])) return err;
    // A range or an offset is refused because neither has a meaning when only the series
    // themselves are listed.
    if (parsed[i].expr->kind != prom::NodeKind::kSelector || parsed[i].expr->rangeMs != 0 ||
        parsed[i].expr->offsetMs != 0)
      return Invalid("match[]", "\"" + matches[i] + "\" is not a plain selector");
    selectors.push_back(parsed[i].expr.get());
  }
  if (selectors.empty()) return {};
  if (!r.svc->Store) return prom::Unavailable("no store");
  prom::CountSource source(*r.svc->Store, r.ctx, r.mode);
  std::vector<prom::SelectedSeries> series;
  if (ApiError err = prom::SelectAll(selectors, source, r.limits, series)) return err;
  if (Windowed(p)) {
    // One read at end is enough. For a window from 50 s to 60 s, a series last counted at 10 s
    // still has that count and stays; one first counted at 70 s has no sample here and goes.
    const std::vector<int64_t> at{end};
    if (ApiError err = source.Read(series, end, end, &at)) return err;
    std::erase_if(series, [](const prom::SelectedSeries& s) { return s.samples.empty(); });
  }
  std::set<prom::Labels> seen;
  // The set only filters; out keeps the order in which the series were first selected.
  for (prom::SelectedSeries& s : series)
    if (seen.insert(s.labels).second) out.push_back(std::move(s.labels));
  return {};
}

ApiError Series(const Request& r, const Params& p, boost::json::value& data) {
  std::vector<prom::Labels> series;
  if (ApiError err = Matched(r, p, true, series)) return err;
  boost::json::array result;
  for (const prom::Labels& l : series) result.push_back(Metric(l));
  data = std::move(result);
  return {};
}

// Without match[] the names come from the fixed list and no store is needed, though a malformed
// start or end is still refused.
ApiError LabelNames(const Request& r, const Params& p, boost::json::value& data) {
  std::vector<prom::Labels> series;
  if (ApiError err = Matched(r, p, false, series)) return err;
  boost::json::array result;
  if (p.All("match[]").empty()) {
    for (const std::string& name : prom::SeriesLabelNames()) result.push_back(boost::json::string(name));
  } else {
    std::set<std::string> names;
    for (const prom::Labels& l : series)
      for (const auto& [k, v] : l)
        if (!v.empty()) names.insert(k);
    for (const std::string& name : names) result.push_back(boost::json::string(name));
  }
  data = std::move(result);
  return {};
}

// Label values without match[]: the metric's name, and the ids and names
// of the libraries that have a series. A definition's labels need the
// library named.
ApiError EveryValue(const Request& r, const std::string& name, boost::json::value& data) {
  boost::json::array result;
  if (name == "__name__") {
    result.push_back(boost::json::string(prom::kMetricName));
    data = std::move(result);
    return {};
  }
  if (name != "library" && name != "library_name")
    return BadData("the values of label \"" + name + "\" need a match[] selector that names a library");
  if (!r.svc->Store) return prom::Unavailable("no store");
  prom::CountSource source(*r.svc->Store, r.ctx, r.mode);
  std::vector<const model::Database*> libraries;
  if (ApiError err = source.EveryLibrary(libraries)) return err;
  std::set<std::string> values;
  for (const model::Database* library : libraries)
    values.insert(name == "library" ? library->Id.Hex() : library->Label);
  // A library without a name would otherwise add an empty value.
  values.erase("");
  for (const std::string& v : values) result.push_back(boost::json::string(v));
  data = std::move(result);
  return {};
}

ApiError LabelValues(const Request& r, const Params& p, const std::string& name, boost::json::value& data) {
  boost::json::array result;
  // Without match[] the window is not looked at; with it, only series that pass the window
  // contribute values.
  if (p.All("match[]").empty()) return EveryValue(r, name, data);
  std::vector<prom::Labels> series;
  if (ApiError err = Matched(r, p, false, series)) return err;
  std::set<std::string> values;
  for (const prom::Labels& l : series)
    if (std::string_view v = prom::LabelValue(l, name); !v.empty()) values.emplace(v);
  for (const std::string& v : values) result.push_back(boost::json::string(v));
  data = std::move(result);
  return {};
}

using Endpoint = std::function<ApiError(const Request&, const engine::RequestContext&, boost::json::value&)>;

// The token check when the mode asks for it, then the endpoint, answered in
// the API's form.
engine::HandlerFunc Serve(const Service& svc, bool token, Endpoint endpoint) {
  return [svc = &svc, token, endpoint = std::move(endpoint)](engine::RequestContext& c) {
    if (token) {
      UtilsJwt::TokenCheck checked = svc->JWT->Check(c);
      // A failed check ends the request here, before the parameters are parsed or the store is
      // touched.
      if (checked.code != 0) return WriteError(c, ApiError{401, "unauthorized", checked.err.Message()});
    }
    boost::json::value data;
    ApiError err;
    // An exception from the endpoint becomes a 500 in the API's own JSON form, so clients can read
    // it like any other error. Data filled in before a failure is dropped.
    try {
      err = endpoint(RequestOf(*svc, c), c, data);
    } catch (const std::exception& e) {
      err = ApiError{500, "internal", e.what()};
    }
    if (err) return WriteError(c, err);
    WriteData(c, std::move(data));
  };
}

// Parses the parameters anew for each call, so endpoints share no state between requests.
Endpoint WithParams(ApiError (*f)(const Request&, const Params&, boost::json::value&)) {
  return [f](const Request& r, const engine::RequestContext& c, boost::json::value& data) { return f(r, Params(c), data); };
}

}  // namespace

void PrometheusRouter(const Service& svc, const RouteGroup& group) {
  const int32_t mode = svc.Conf ? svc.Conf->Prometheus.Api : 0;
  if (!PrometheusServed(mode)) return;
  // Mode 1 is the one that asks for a token; other served modes skip the check.
  const bool token = mode == 1;
  const std::string base(kPromApiPath);
  // Registers one handler under GET and POST, since clients may send long queries as a form body.
  auto both = [&](const std::string& path, Endpoint e) {
    engine::HandlerFunc h = Serve(svc, token, std::move(e));
    group.group->GET(base + path, {h});
    group.group->POST(base + path, {h});
  };
  both("/query_range", WithParams(QueryRange));
  both("/query", WithParams(Query));
  both("/series", WithParams(Series));
  both("/labels", WithParams(LabelNames));
  // The label's name comes from the path and not from the parameters, so this route cannot use
  // WithParams.
  both("/label/:name/values", [](const Request& r, const engine::RequestContext& c, boost::json::value& data) {
    return LabelValues(r, Params(c), c.Param("name"), data);
  });
  both("/status/buildinfo", [](const Request& r, const engine::RequestContext&, boost::json::value& data) {
    data = boost::json::object{{"version", "2.42.0"},
                               {"revision", "vorl " + r.svc->Conf->Version},
                               {"branch", ""},
                               {"buildUser", "vorl"},
                               {"buildDate", ""},
                               {"goVersion", ""}};
    return ApiError{};
  });
  // Answers successfully with an empty object, so a client that asks for metric metadata finds
  // none instead of getting an error.
  both("/metadata", [](const Request&, const engine::RequestContext&, boost::json::value& data) {
    data = boost::json::object{};
    return ApiError{};
  });
}

}  // namespace api
