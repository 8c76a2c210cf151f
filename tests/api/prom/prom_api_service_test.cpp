// The read API for Prometheus clients on the running service: promtool and
// the requests of Grafana's data source, against counts the history route
// also answers.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/jwt.h"
#include "tests/e2e/api/service_fixture.h"

namespace {

// The ids take the same form as a library id, 24 lowercase hex digits, and are what the
// "definition" label carries in the answers.
const std::string kMesh = "62bb00000000000000000001";
const std::string kImage = "62bb00000000000000000002";
const std::string kOther = "62bb00000000000000000003";  // a type the counts route leaves out

// Stored snapshots and query times both come from this helper, so they share one day and one time
// zone and can be compared directly once turned into unix seconds.
comm::Time At(int h, int m, int s = 0) { return comm::Time::FromCivil(2022, 10, 20, h, m, s); }
// The window is 3600 s with both ends included: a step of 300 gives 13 evaluation times, a step of
// 600 gives 7. The expected answers and the MaxPoints cases rest on these counts.
const int64_t kStart = At(9, 0).UnixSeconds();
const int64_t kEnd = At(10, 0).UnixSeconds();

// Snapshots in stored order: one before the window, two at the same time
// (the later stored is in force), a type outside the four.
const std::vector<model::AssetCount> kSnapshots = [] {
  auto snap = [](const std::string& def, int64_t count, comm::Time at) {
    model::AssetCount s;
    s.DefId = def;
    s.Count = count;
    s.CreateTime = at;
    return s;
  };
  // Each entry sets up a boundary. The image's 7 from 8:00 is already in force at 9:00, while the
  // mesh has no value until 9:00:10, so its first sample on a 5 minute grid is at 9:05, and that
  // must be 4, not 3. The mesh's 6 at 10:30 lies past the window and must not show in a range
  // query. Changing a time or a count here changes the literals in the tests below.
  return std::vector<model::AssetCount>{
      snap(kImage, 7, At(8, 0)),       snap(kMesh, 1, At(9, 0, 10)), snap(kMesh, 3, At(9, 5)),
      snap(kMesh, 4, At(9, 5)),        snap(kOther, 5, At(9, 7)),   snap(kMesh, 2, At(9, 20, 30)),
      snap(kImage, 9, At(9, 30)),      snap(kMesh, 6, At(10, 30))};
}();

struct Library {
  std::string id;
};

// Writes one library record and its snapshots into the service's store and returns the id the
// store gave it. The record must carry the same database name the snapshots are written under,
// since that name joins the two.
Library Seeded(VorlService& svc) {
  model::Database library;
  library.Name = svc.LibraryDb();
  // The quotes in the label have to survive the label value's way into JSON and through promtool;
  // the tests expect them back unchanged.
  library.Label = "props \"main\"";
  library.Assets = {{Definition(kMesh, "meshes", model::kTypeMesh, "c1"),
                     Definition(kImage, "images", model::kTypeImage, "c2"), Definition(kOther, "other", 99, "c3")}};
  Library out{svc.Mongo().AddLibrary(library)};
  svc.Mongo().AddSnapshots(library.Name, kSnapshots);
  return out;
}

// The text is a piece of the service's YAML configuration, so its indentation and line ends
// matter. An empty string leaves the Prometheus section out.
ServiceOptions WithApi(const std::string& section) {
  ServiceOptions o;
  o.extra_yaml = section;
  return o;
}

// (definition id) -> (unix seconds, count) of every point the history route
// answers for the library, over everything stored, at a step of a second.
std::map<std::string, std::vector<std::pair<int64_t, double>>> History(VorlService& svc, const std::string& id) {
  std::map<std::string, std::vector<std::pair<int64_t, double>>> out;
  // The dates are wide enough to take in all of kSnapshots, so a caller can ask for the count in
  // force at any time of the test day, including from snapshots before its own window.
  boost::json::object env =
      Envelope(svc.Get("/stat/asset/info", HistoryBody(id, 1, "2000-01-01 0:00:00", "2030-01-01 0:00:00")));
  EXPECT_EQ(env.at("errorNo").as_int64(), 200) << env;
  for (const auto& type : env.at("result").at("types").as_array()) {
    // The entry is made before the points are read, so a definition without points still appears
    // here, with an empty list. Expected() drops such a definition again because InForce() finds
    // nothing in it.
    auto& points = out[std::string(type.at("defId").as_string())];
    for (const auto& p : type.at("times").as_array()) {
      // The history route writes times as RFC 3339 text and the Prometheus routes as unix seconds;
      // converting here lets both sides be compared as plain pairs.
      auto [t, err] = comm::ParseRFC3339(std::string(p.at("createTime").as_string()));
      EXPECT_FALSE(err) << p;
      points.emplace_back(t.UnixSeconds(), static_cast<double>(p.at("count").as_int64()));
    }
  }
  return out;
}

// The count in force at t by the history route's points (listed newest first).
std::optional<double> InForce(const std::vector<std::pair<int64_t, double>>& points, int64_t t) {
  // The first point not later than t wins, which is right only while the list runs from newest to
  // oldest. For the mesh at 9:06 the points of 10:30 and 9:20:30 are passed over and the one at
  // 9:05 gives 4. Of two points at one time, the one listed first counts.
  for (const auto& [at, count] : points)
    if (at <= t) return count;
  // Before the first snapshot there is no count, which differs from a count of zero: the callers
  // then leave the sample out.
  return std::nullopt;
}

// (definition) -> (time, value) of a matrix or vector result.
using Answer = std::map<std::string, std::vector<std::pair<int64_t, double>>>;
// Turns a result into a map, so the order of the series does not matter while the order of samples
// within a series does. A series without the label goes under the empty key, and two series with
// the same label value run together into one list, which then fails the comparison.
Answer Read(const boost::json::array& result, const char* label = "definition") {
  Answer out;
  for (const auto& s : result) {
    std::string key(s.at("metric").as_object().contains(label) ? s.at("metric").at(label).as_string().c_str() : "");
    auto& points = out[key];
    auto add = [&](const boost::json::value& p) {
      // A timestamp may be written as an integer or with a fraction; to_number takes both, and the
      // cast drops the fraction. The sample value is a JSON string in this API, hence the stod.
      points.emplace_back(static_cast<int64_t>(p.at(0).to_number<double>()),
                          std::stod(std::string(p.at(1).as_string())));
    };
    // A matrix series holds a list under "values", a vector element a single pair under "value";
    // both pairs have the same shape.
    if (s.as_object().contains("values"))
      for (const auto& p : s.at("values").as_array()) add(p);
    else
      add(s.at("value"));
  }
  return out;
}

// What the history route says a range query over [kStart, kEnd] answers.
Answer Expected(VorlService& svc, const std::string& id, int64_t step) {
  // Rebuilds the answer independently of the query code: walk the grid from kStart in steps, and
  // take the count in force at each time. The step must be positive, or the loop would not end.
  Answer want;
  for (const auto& [def, points] : History(svc, id)) {
    // The history answer may list this definition, but the Prometheus series must not, so it is
    // left out of what is wanted.
    if (def == kOther) continue;
    for (int64_t t = kStart; t <= kEnd; t += step)
      if (auto v = InForce(points, t)) want[def].emplace_back(t, *v);
  }
  return want;
}

// The status stays -1 when the command could not be started or did not exit by itself, so it
// cannot be taken for an exit code.
struct Ran {
  int status = -1;
  std::string out;
};

// A command's standard output and exit status; it is given 30 s.
Ran Shell(const std::string& command) {
  Ran r;
  // popen hands the text to a shell, so arguments with quotes, braces or spaces have to go through
  // Quote() first. Standard error is merged in so that a failed check can print the reason. When
  // the 30 s run out, timeout itself exits with 124, which fails a check for 0.
  FILE* f = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // The pipe has been read to its end by now. Closing it earlier could cut off a command that is
  // still writing.
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Within single quotes the shell expands nothing, but a single quote cannot be written there. It
// is replaced by closing the string, an escaped quote, and opening it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Failures are recorded without stopping the test. Output that is no JSON comes back as a null
// value, which is why some callers assert is_array() before they read it.
boost::json::value PromtoolJson(const std::string& args) {
  Ran r = Shell(std::string(VORL_PROMTOOL) + " query " + args + " -o json");
  EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out;
  return v;
}

// Matches two series of the seeded library, the mesh's and the image's. The library matcher is
// required: a selector without one is refused with "must name a library".
std::string Selector(const Library& lib) { return "vorl_asset_count{library=\"" + lib.id + "\"}"; }

TEST(PromApi, PromtoolAgreesWithTheHistoryRoute) {
  VorlService svc(WithApi("Prometheus:\n  Api: 2\n"));
  Library lib = Seeded(svc);
  // Already quoted for the shell, so it is joined into commands as it is. It ends at the group's
  // /prom, since promtool appends the /api/v1 paths itself.
  const std::string server = Quote("http://127.0.0.1:" + std::to_string(svc.Port()) + "/stat/prom");
  const std::string window = " --start=" + std::to_string(kStart) + " --end=" + std::to_string(kEnd);

  SCOPED_TRACE("range");
  // The 5m here and the 300 given to Expected() are the same step and have to be changed together.
  boost::json::value range = PromtoolJson("range" + window + " --step=5m " + server + " " + Quote(Selector(lib)));
  const Answer want = Expected(svc, lib.id, 300);
  // Without this check an empty answer from both routes would count as agreement.
  ASSERT_EQ(want.size(), 2u);
  ASSERT_TRUE(range.is_array()) << range;
  EXPECT_EQ(Read(range.as_array()), want);
  for (const auto& s : range.as_array()) {
    const auto& m = s.at("metric").as_object();
    if (m.at("definition") != kMesh.c_str()) continue;
    // The whole label set is compared, so an added, missing or renamed label fails here. The type
    // is a number in the store but, like all label values, a string here.
    EXPECT_EQ(m, (boost::json::object{{"__name__", "vorl_asset_count"}, {"definition", kMesh}, {"label", "meshes"},
                                      {"library", lib.id}, {"library_name", "props \"main\""}, {"type", "10"},
                                      {"type_name", "mesh"}}));
  }

  SCOPED_TRACE("instant, and a count stored later than the time asked for");
  // At 9:06 both series answer, with 4 and 7. At 9:00:05 the mesh's first count is still five
  // seconds away, so only the image answers. At 10:40 the answer is 6 and 9: the image's count is
  // 70 minutes old by then and still in force.
  for (comm::Time t : {At(9, 6), At(9, 0, 5), At(10, 40)}) {
    boost::json::value instant = PromtoolJson("instant --time=" + std::to_string(t.UnixSeconds()) + " " + server +
                                              " " + Quote(Selector(lib)));
    Answer wantAt;
    for (const auto& [def, points] : History(svc, lib.id))
      if (auto v = InForce(points, t.UnixSeconds()); v && def != kOther) wantAt[def] = {{t.UnixSeconds(), *v}};
    EXPECT_EQ(Read(instant.as_array()), wantAt) << t.UnixSeconds();
  }

  SCOPED_TRACE("an aggregation by a label, and offset");
  // At 9:00 the sum is the image's 7 alone; from 9:10 on it is 11, first as 7 + 4 and from 9:30 as
  // 9 + 2.
  boost::json::value sum = PromtoolJson("range" + window + " --step=10m " + server + " " +
                                        Quote("sum by (library) (" + Selector(lib) + ")"));
  // The map adds up the series per time and keeps the times ascending, the order in which the
  // samples are expected.
  std::map<int64_t, double> sums;
  for (const auto& [def, points] : Expected(svc, lib.id, 600))
    for (const auto& [t, v] : points) sums[t] += v;
  Answer wantSum{{lib.id, {sums.begin(), sums.end()}}};
  EXPECT_EQ(Read(sum.as_array(), "library"), wantSum);
  // The offset moves the time that is read, not the time that is reported: the samples carry 9:35
  // but hold the counts of 9:05. That gives the image 7, although 9 was stored at 9:30, and the
  // mesh the later of its two counts at 9:05.
  boost::json::value later = PromtoolJson("instant --time=" + std::to_string(At(9, 35).UnixSeconds()) + " " + server +
                                          " " + Quote(Selector(lib) + " offset 30m"));
  EXPECT_EQ(Read(later.as_array()), (Answer{{kMesh, {{At(9, 35).UnixSeconds(), 4}}},
                                           {kImage, {{At(9, 35).UnixSeconds(), 7}}}}));

  SCOPED_TRACE("series and label values");
  boost::json::value series = PromtoolJson("series --match=" + Quote(Selector(lib)) + " " + server);
  ASSERT_TRUE(series.is_array()) << series;
  std::set<std::string> defs;
  for (const auto& s : series.as_array()) defs.insert(std::string(s.at("definition").as_string()));
  EXPECT_EQ(defs, (std::set<std::string>{kMesh, kImage}));
  // Arrays compare in order, so this also fixes that label values come sorted.
  boost::json::value names = PromtoolJson("labels --match=" + Quote(Selector(lib)) + " " + server + " type_name");
  EXPECT_EQ(names, (boost::json::array{"image", "mesh"}));
}

TEST(PromApi, TheRequestsOfGrafanasDataSource) {
  VorlService svc(WithApi("Prometheus:\n  Api: 2\n"));
  Library lib = Seeded(svc);
  // The content type tells the service that the body holds the parameters, in the same encoding as
  // a query string.
  const HttpHeaders form = {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"User-Agent", "Grafana/10.4.1"},
                            {"X-Grafana-Org-Id", "1"}};
  // The data source's range query: a form POST with the keys in its order.
  HttpReply range = HttpDo(svc.Port(), "POST", "/stat/prom/api/v1/query_range", form,
                 "end=" + std::to_string(kEnd) + "&query=" + QueryEscape(Selector(lib) + " * 1") +
                     "&start=" + std::to_string(kStart) + "&step=300");
  // Asserted, not expected: parsing and reading the body further down makes sense only for a
  // successful answer.
  ASSERT_EQ(range.status, 200) << range.body;
  EXPECT_EQ(range.Header("content-type"), "application/json");
  auto body = boost::json::parse(range.body).as_object();
  EXPECT_EQ(body.at("status"), "success");
  EXPECT_EQ(body.at("data").at("resultType"), "matrix");
  // Multiplying by 1 leaves the values as they are, so the history route's counts still serve as
  // the expected answer while the query goes through the arithmetic.
  EXPECT_EQ(Read(body.at("data").at("result").as_array()), Expected(svc, lib.id, 300));
  for (const auto& s : body.at("data").at("result").as_array())
    EXPECT_FALSE(s.at("metric").as_object().contains("__name__")) << s;  // arithmetic drops the name

  // Label names can be asked for without match[]; the values of a label such as "definition"
  // cannot, as the bad queries below show.
  HttpReply labels = HttpDo(svc.Port(), "GET",
                            "/stat/prom/api/v1/labels?start=" + std::to_string(kStart) + "&end=" + std::to_string(kEnd),
                            {{"User-Agent", "Grafana/10.4.1"}});
  ASSERT_EQ(labels.status, 200) << labels.body;
  EXPECT_EQ(boost::json::parse(labels.body).at("data"),
            (boost::json::array{"__name__", "definition", "label", "library", "library_name", "type", "type_name"}));

  HttpReply build = HttpDo(svc.Port(), "GET", "/stat/prom/api/v1/status/buildinfo", {{"User-Agent", "Grafana/10.4.1"}});
  ASSERT_EQ(build.status, 200) << build.body;
  EXPECT_TRUE(boost::json::parse(build.body).at("data").at("version").is_string()) << build.body;

  // The health check of a saved data source, and the metric browser.
  HttpReply check = HttpDo(svc.Port(), "GET", "/stat/prom/api/v1/query?query=1%2B1&time=" + std::to_string(kEnd));
  // The query is 1+1 with the plus sign escaped, since a bare + in a query string stands for a
  // space. It names no library, which is allowed because it reads no series.
  ASSERT_EQ(check.status, 200) << check.body;
  // Times in plain digits: the clients' decoder takes no exponent.
  EXPECT_EQ(check.body, R"({"status":"success","data":{"resultType":"scalar","result":[)" + std::to_string(kEnd) +
                            R"(,"2"]}})");
  HttpReply metric = HttpDo(svc.Port(), "GET", "/stat/prom/api/v1/label/__name__/values");
  EXPECT_EQ(boost::json::parse(metric.body).at("data"), (boost::json::array{"vorl_asset_count"})) << metric.body;
}

TEST(PromApi, SeriesKeepToTheirWindowAndLibraryValuesNeedNoMatch) {
  VorlService svc(WithApi("Prometheus:\n  Api: 2\n"));
  Library lib = Seeded(svc);
  // It must show up neither by id nor by name in the library lists at the end of this test.
  model::Database none;  // a library with no definition of the four types: no series
  none.Name = svc.LibraryDb() + "_none";
  none.Label = "nothing counted";
  none.Assets = {{Definition(kOther, "other", 99, "c3")}};
  svc.Mongo().AddLibrary(none);
  auto data = [&](const std::string& target) {
    HttpReply r = HttpDo(svc.Port(), "GET", "/stat/prom/api/v1/" + target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
    return boost::json::parse(r.body).at("data");
  };
  const std::string match = "match[]=" + QueryEscape(Selector(lib));
  auto defs = [&](const std::string& window) {
    std::set<std::string> out;
    // The value needs a name of its own: as_array() returns a reference into it, and a temporary
    // in the loop's range expression would be gone before the first pass.
    const boost::json::value listed = data("series?" + match + window);
    for (const auto& s : listed.as_array())
      out.insert(std::string(s.at("definition").as_string()));
    return out;
  };
  // The image's first snapshot is at 8:00, the mesh's at 9:00:10; counts are
  // steps, so a series has samples from its first snapshot on.
  const struct {
    const char* name;
    // Appended straight after the match[] parameter, so a window that is not empty has to begin
    // with "&".
    std::string window;
    std::set<std::string> want;
  } cases[] = {
      {"no window", "", {kMesh, kImage}},
      {"ending before every snapshot", "&end=" + std::to_string(At(7, 0).UnixSeconds()), {}},
      {"ending between the first snapshots",
       "&start=" + std::to_string(At(7, 0).UnixSeconds()) + "&end=" + std::to_string(At(8, 30).UnixSeconds()), {kImage}},
      {"ending at the mesh's first", "&end=" + std::to_string(At(9, 0, 10).UnixSeconds()), {kMesh, kImage}},
      {"starting after every snapshot", "&start=" + std::to_string(At(11, 0).UnixSeconds()), {kMesh, kImage}},
  };
  // The end is inclusive: a window that closes at 9:00:10 sharp already has the mesh. A window
  // that opens at 11:00 has both series, because their last counts are still in force then.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defs(c.window), c.want);
  }
  // Label names and label values follow the same window as the series: before 8:00 there are none,
  // and up to 8:30 the image is the only type.
  EXPECT_EQ(data("labels?" + match + "&end=" + std::to_string(At(7, 0).UnixSeconds())), boost::json::array{});
  EXPECT_EQ(data("label/type_name/values?" + match + "&end=" + std::to_string(At(8, 30).UnixSeconds())),
            (boost::json::array{"image"}));
  // A window turned round is an error, not an empty list.
  HttpReply reversed = HttpDo(svc.Port(), "GET", "/stat/prom/api/v1/series?" + match + "&start=" +
                                                     std::to_string(kEnd) + "&end=" + std::to_string(kStart));
  EXPECT_EQ(reversed.status, 400) << reversed.body;

  // Without match[]: the libraries that have a series, by id and by name.
  EXPECT_EQ(data("label/library/values"), (boost::json::array{boost::json::string(lib.id)}));
  EXPECT_EQ(data("label/library_name/values"), (boost::json::array{"props \"main\""}));
}

// A row for the table below. With status 200 the last two fields are not read.
struct Bad {
  const char* name;
  std::string params;  // the query of a query_range, or a whole target
  int status;
  const char* type;
  std::string message;  // a part of the error text
};

TEST(PromApi, BadQueriesAreRefusedInTheApisForm) {
  // The limits sit between the cases: a single series at step 600 has 7 points and passes, the
  // same at step 60 has 61 and exceeds 30, and the plain selector's two series exceed 1.
  VorlService svc(WithApi("Prometheus:\n  Api: 2\n  MaxPoints: 30\n  MaxSeries: 1\n"));
  Library lib = Seeded(svc);
  const std::string window = "&start=" + std::to_string(kStart) + "&end=" + std::to_string(kEnd);
  // The default step keeps a query within MaxPoints, so a case that leaves it alone fails for the
  // reason it names and not for its size.
  auto range = [&](const std::string& q, const std::string& rest = "&step=600") {
    return "query_range?query=" + QueryEscape(q) + window + rest;
  };
  // A library whose database the store refuses to read.
  model::Database broken;
  broken.Name = "not a database name";
  broken.Assets = {{Definition(kMesh, "meshes", model::kTypeMesh, "c1")}};
  const std::string brokenId = svc.Mongo().AddLibrary(broken);
  const std::string sel = Selector(lib);  // two series
  // Narrowed to one series, so the cases about step, time and points do not run into MaxSeries.
  const std::string mesh = "vorl_asset_count{library=\"" + lib.id + "\",type_name=\"mesh\"}";
  // Some rows also fix the order of the checks. A step of 0.1 makes 36,001 points, which is over
  // MaxPoints too, yet the answer must be the 400 for the API's own limit and not the 422 for the
  // configured one.
  const Bad cases[] = {
      {"syntax error", range("vorl_asset_count{library=\"" + lib.id + "\""), 400, "bad_data",
       "parse error at char"},
      {"unsupported function", range("rate(" + sel + "[5m])"), 400, "bad_data", "function \"rate\" is not supported"},
      {"unsupported aggregation", range("topk(1, " + sel + ")"), 400, "bad_data",
       "aggregation \"topk\" is not supported"},
      {"two series in arithmetic", range(sel + " / " + sel), 400, "bad_data", "arithmetic between two series"},
      {"no library", range("vorl_asset_count{type_name=\"mesh\"}"), 400, "bad_data", "must name a library"},
      {"only a negative library matcher", range("vorl_asset_count{library!=\"" + lib.id + "\"}"), 400, "bad_data",
       "must name a library"},
      {"a regex matching every library", range("vorl_asset_count{library=~\".*\"}"), 400, "bad_data",
       "matches every library"},
      {"a regex matching every id", range("vorl_asset_count{library=~\"[0-9a-f]{24}\"}"), 400, "bad_data",
       "matches every library"},
      {"step 0", range(mesh, "&step=0"), 400, "bad_data", "zero or negative query resolution step"},
      {"a step that is no duration", range(mesh, "&step=5q"), 400, "bad_data", "invalid parameter \"step\""},
      {"start after end",
       "query_range?query=" + QueryEscape(mesh) + "&start=" + std::to_string(kEnd) + "&end=" + std::to_string(kStart) +
           "&step=60",
       400, "bad_data", "end timestamp must not be before start time"},
      {"more than 11,000 points a series", range(mesh, "&step=0.1"), 400, "bad_data",
       "exceeded maximum resolution of 11,000 points"},
      {"more points than MaxPoints", range(mesh, "&step=60"), 422, "execution", "more than 30 (Prometheus.MaxPoints)"},
      {"within the bounds", range(mesh, "&step=600"), 200, "", ""},
      {"more series than MaxSeries", range(sel), 422, "execution", "more than 1 series (Prometheus.MaxSeries)"},
      {"the record cannot be read", range("vorl_asset_count{library=\"" + brokenId + "\"}"), 503, "unavailable",
       "invalid library database name"},
      {"bad time", "query?query=" + QueryEscape(sel) + "&time=noon", 400, "bad_data",
       "cannot parse \"noon\" to a valid timestamp"},
      {"series without match[]", "series", 400, "bad_data", "no match[] parameter provided"},
      {"label values without a library", "label/definition/values", 400, "bad_data", "need a match[] selector"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = HttpDo(svc.Port(), "GET", "/stat/prom/api/v1/" + c.params);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto body = boost::json::parse(r.body).as_object();
    // The one query meant to pass shows that the refusals around it come from the limits and not
    // from the setup.
    if (c.status == 200) {
      EXPECT_EQ(body.at("status"), "success") << r.body;
      continue;
    }
    // Exactly status, errorType and error: a "data" key next to an error would fail here.
    EXPECT_EQ(body.size(), 3u) << r.body;
    EXPECT_EQ(body.at("status"), "error");
    EXPECT_EQ(body.at("errorType"), c.type);
    EXPECT_NE(std::string(body.at("error").as_string()).find(c.message), std::string::npos) << r.body;
  }
}

TEST(PromApi, OffByDefaultThenBehindTheTokenOrOpen) {
  struct Mode {
    const char* name;
    const char* yaml;
    int bare;  // the status without a token
  };
  const Mode modes[] = {{"absent", "", 404}, {"0", "Prometheus:\n  Api: 0\n", 404},
                        {"1: behind the token", "Prometheus:\n  Api: 1\n", 401}, {"2: open", "Prometheus:\n  Api: 2\n", 200}};
  // Signed with the secret the test service runs with. It expires 600 s from now, which has to
  // cover the start of one service per mode in the loop below.
  const std::string token =
      api::SignToken(R"({"alg":"HS256","typ":"JWT"})",
                     R"({"id":"u1","phone":"1","role":"r","parent":"p","state":1,"exp":)" +
                         std::to_string(comm::Time::Now().UnixSeconds() + 600) + "}",
                     VorlService::kSecret);
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    VorlService svc(WithApi(m.yaml));
    Library lib = Seeded(svc);
    // With the time fixed at 10:00 the answer is fixed as well: the mesh's 2 from 9:20:30 and the
    // image's 9 from 9:30, not the 6 stored for 10:30.
    const std::string target = "/stat/prom/api/v1/query?query=" + QueryEscape(Selector(lib)) +
                               "&time=" + std::to_string(kEnd);
    HttpReply bare = HttpDo(svc.Port(), "GET", target);
    EXPECT_EQ(bare.status, m.bare) << bare.body;
    HttpReply with = HttpDo(svc.Port(), "GET", target, {{"Authorization", "Bearer " + token}});
    // A valid token does not bring back routes that are switched off, and the open mode accepts a
    // request that carries one.
    EXPECT_EQ(with.status, m.bare == 404 ? 404 : 200) << with.body;
    if (m.bare == 401) {
      auto body = boost::json::parse(bare.body).as_object();
      EXPECT_EQ(body.at("status"), "error");
      EXPECT_EQ(body.at("errorType"), "unauthorized");
      EXPECT_EQ(body.at("error"), "cookie token is empty") << bare.body;  // the last place a token is looked for
      // One more character at the end changes the signature part, so the token must be refused
      // although its claims are the same.
      HttpReply forged = HttpDo(svc.Port(), "GET", target, {{"Authorization", "Bearer " + token + "x"}});
      EXPECT_EQ(forged.status, 401) << forged.body;
      // promtool with the header a data source sends.
      Ran r = Shell(std::string(VORL_PROMTOOL) + " query range --start=" + std::to_string(kStart) +
                    " --end=" + std::to_string(kEnd) + " --step=1h --header=" +
                    Quote("Authorization: Bearer " + token) + " " +
                    Quote("http://127.0.0.1:" + std::to_string(svc.Port()) + "/stat/prom") + " " +
                    Quote(Selector(lib)));
      // This run uses promtool's plain text output, so the mesh's series is looked for by its
      // printed label and not parsed.
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("definition=\"" + kMesh + "\""), std::string::npos) << r.out;
    }
    if (m.bare == 200) {
      EXPECT_EQ(Read(boost::json::parse(with.body).at("data").at("result").as_array()),
                (Answer{{kMesh, {{kEnd, 2}}}, {kImage, {{kEnd, 9}}}}));
    }
  }
}

}  // namespace
