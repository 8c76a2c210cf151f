// Every route the router holds is described in the OpenAPI document, and the
// document describes no route the router lacks, whatever the group's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "api/router.h"
#include "api/service_info.h"
#include "api/engine/engine.h"
#include "conf/app_conf.h"

namespace {

// "/a/:id/*rest" -> "/a/{id}/{rest}"
std::string OpenApiPath(const std::string& pattern) {
  // At the top of each pass i is on a slash, and the segment runs to the next slash or to the end.
  // The pattern must therefore begin with a slash. An empty segment is kept, so "/" and a trailing
  // slash come out as they went in.
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t slash = pattern.find('/', i + 1);
    std::string seg = pattern.substr(i + 1, slash == std::string::npos ? std::string::npos : slash - i - 1);
    out += '/';
    out += !seg.empty() && (seg[0] == ':' || seg[0] == '*') ? "{" + seg.substr(1) + "}" : seg;
    if (slash == std::string::npos) break;
    i = slash;
  }
  return out;
}

std::string Lower(std::string s) {
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Builds a service just to read its route table. No request is sent to it, so the other two
// arguments can stay null.
std::shared_ptr<api::Service> ServiceNamed(const std::string& name, int32_t prometheus = 0) {
  auto app = std::make_shared<conf::AppConf>();
  app->Name = name;
  app->Jwt.Key = "k";
  app->Prometheus.Api = prometheus;
  return api::NewHttpService(app, nullptr, nullptr);
}

TEST(OpenApiPath, ParametersBecomeTemplates) {
  EXPECT_EQ(OpenApiPath("/stat/asset/info/types/:dbId"), "/stat/asset/info/types/{dbId}");
  EXPECT_EQ(OpenApiPath("/public/*filepath"), "/public/{filepath}");
  EXPECT_EQ(OpenApiPath("/.well-known/vorl"), "/.well-known/vorl");
}

// A group's name, and the Prometheus.Api mode (0: its routes absent).
class RoutesDoc : public ::testing::TestWithParam<std::tuple<const char*, int32_t>> {};

// Compares the two sides in both directions: first each route is looked up in the document, then
// each documented operation among the routes collected on the way. Paths are brought to the
// document's form and methods to lower case first.
TEST_P(RoutesDoc, EveryRouteIsDescribedAndNothingElse) {
  const std::string name = std::get<0>(GetParam());
  const int32_t prometheus = std::get<1>(GetParam());
  auto svc = ServiceNamed(name, prometheus);
  // An unnamed group has an empty prefix, not "/", which would give paths with two slashes. The
  // last argument has to follow the same mode as the service, or the two sides would differ by the
  // Prometheus routes.
  auto doc = boost::json::parse(api::OpenApiDocument(name.empty() ? "" : "/" + name, {}, prometheus != 0)).as_object();
  const auto& paths = doc.at("paths").as_object();

  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& [method, pattern] : svc->Engine->Routes()) {
    std::string path = OpenApiPath(pattern);
    routes.emplace(Lower(method), path);
    const auto* item = paths.if_contains(path);
    // Reports and goes on, so one run lists all undocumented routes.
    if (!item || !item->as_object().contains(Lower(method)))
      ADD_FAILURE() << "route " << method << " " << pattern << " is not in the OpenAPI document as " << Lower(method)
                    << " " << path;
  }
  // Guards against an empty route table, with which the loop above would pass without checking
  // anything.
  EXPECT_TRUE(routes.count({"get", (name.empty() ? "" : "/" + name) + "/asset/info"})) << "the router lists no history route";
  // Modes 1 and 2 both hold the route; they differ in who may call it, not in what is registered.
  EXPECT_EQ(routes.count({"post", (name.empty() ? "" : "/" + name) + "/prom/api/v1/query_range"}), prometheus ? 1u : 0u);
  EXPECT_FALSE(doc.contains("x-prometheus")) << "the document's opt-in part is merged or left out, never served as is";

  // A path item may also hold keys that are no operations, such as shared parameters, and those
  // have no route to match.
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  for (const auto& [path, item] : paths) {
    for (const auto& [key, op] : item.as_object()) {
      if (!kMethods.count(std::string(key))) continue;
      EXPECT_TRUE(routes.count({std::string(key), std::string(path)}))
          << "the OpenAPI document describes " << key << " " << path << ", which the router does not hold";
    }
  }
}

// Three names times three modes make nine runs.
INSTANTIATE_TEST_SUITE_P(Names, RoutesDoc,
                         ::testing::Combine(::testing::Values("stat", "vorl", ""), ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                           // A test name may not be empty and takes letters, digits and
                           // underscores, so the empty group name becomes "unnamed", as in
                           // unnamed_prometheus0.
                           const std::string name = std::get<0>(info.param);
                           return (name.empty() ? std::string("unnamed") : name) + "_prometheus" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(ServiceInfoDoc, PrefixFollowsTheName) {
  auto doc = boost::json::parse(api::OpenApiDocument("/stat")).as_object();
  EXPECT_EQ(doc.at("x-group-prefix").as_string(), "/stat");
  EXPECT_TRUE(doc.at("paths").as_object().contains("/stat/asset/info"));
  EXPECT_FALSE(doc.at("paths").as_object().contains("/vorl/asset/info"));
  // The public files are served outside the group, so their path takes no prefix.
  EXPECT_TRUE(doc.at("paths").as_object().contains("/public/{filepath}"));
}

TEST(ServiceInfoDoc, VersionIsTheServicesOwn) {
  // Called without a version, the document keeps the one it ships with; this only has to be
  // present, so a release does not break the test.
  const std::string shipped(boost::json::parse(api::OpenApiDocument("/stat")).at("info").at("version").as_string());
  EXPECT_FALSE(shipped.empty());
  // A version that is passed in replaces the shipped one, whether or not it looks like a number,
  // and leaves the title alone.
  for (const char* version : {"2.4.1", "dev"}) {
    auto doc = boost::json::parse(api::OpenApiDocument("/stat", version)).as_object();
    EXPECT_EQ(doc.at("info").at("version").as_string(), version);
    EXPECT_EQ(doc.at("info").at("title").as_string(), "vorl");
  }
}

}  // namespace
