/*
 * Builds two JSON texts at registration and serves them unchanged: a service description on the
 * engine's root and the OpenAPI document in the route group. InfoRouter fills the description from
 * the configuration, adds the library list's path when there is one, and gets the document from
 * OpenApiDocument, which adapts the embedded one to prefix and version. A text that cannot be
 * written as JSON ends the registration with an exception.
 */
#include "api/service_info.h"

#include <boost/json.hpp>

#include "api/engine/engine.h"
#include "api/library_list.h"
#include "api/prom/prom_api.h"
#include "conf/app_conf.h"

namespace api {

// The document as shipped (api/openapi.json), embedded at build time.
extern const char* const kOpenApiJson;

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

// The group prefix the shipped document is written for.
std::string ShippedPrefix(const boost::json::object& doc) {
  const auto* p = doc.if_contains("x-group-prefix");
  return p && p->is_string() ? std::string(p->as_string()) : std::string();
}

// Moves the opt-in Prometheus part of the shipped document into its places.
void AddPrometheus(boost::json::object& doc, boost::json::object part) {
  doc["tags"].as_array().push_back(std::move(part["tag"]));
  for (auto& [name, schema] : part["schemas"].as_object())
    doc["components"].as_object()["schemas"].as_object()[name] = std::move(schema);
  for (auto& [path, item] : part["paths"].as_object()) doc["paths"].as_object()[path] = std::move(item);
}

}  // namespace

std::string OpenApiDocument(std::string_view prefix, std::string_view version, bool prometheus) {
  boost::json::value root = boost::json::parse(kOpenApiJson);
  auto& doc = root.as_object();
  if (!version.empty()) doc["info"].as_object()["version"] = version;
  // The part moves out of doc into AddPrometheus's own parameter, so doc can be changed while the
  // part is read. The key itself is erased below in either case and does not reach the served
  // text.
  if (prometheus) AddPrometheus(doc, std::move(doc["x-prometheus"].as_object()));
  doc.erase("x-prometheus");
  // Has to be read before x-group-prefix is overwritten with the new prefix below.
  std::string shipped = ShippedPrefix(doc);
  boost::json::object moved;
  for (auto& [key, item] : doc["paths"].as_object()) {
    std::string path(key);
    // Only paths under the shipped prefix move: with /a shipped and /b asked for, /a/x becomes
    // /b/x, while /ab/x stays as it is because the comparison includes the slash.
    if (path.rfind(shipped + "/", 0) == 0) path = std::string(prefix) + path.substr(shipped.size());
    moved[path] = std::move(item);
  }
  doc["paths"] = std::move(moved);
  doc["x-group-prefix"] = prefix;
  auto [text, err] = comm::ToJson(root);
  if (err) throw comm::Exception("the OpenAPI document: " + err.Message());
  return text;
}

void InfoRouter(const Service& svc, const RouteGroup& group) {
  ServiceInfo info;
  info.Name = svc.Conf->Name;
  info.Version = svc.Conf->Version;
  // An empty Name gives an empty prefix, not a lone slash, so the document's path is then
  // /openapi.json.
  info.Prefix = info.Name.empty() ? "" : "/" + info.Name;
  info.OpenApi = info.Prefix + "/openapi.json";
  info.Dashboard = "/public/index.html";
  auto [infoText, err] = comm::ToJson(info);
  if (err) throw comm::Exception("the service info: " + err.Message());
  // Named only while served, so that the answer is unchanged without it.
  if (std::string list = LibraryListPath(svc); !list.empty()) {
    boost::json::value v = boost::json::parse(infoText);
    v.as_object()["libraries"] = list;
    infoText = boost::json::serialize(v);
  }
  std::string docText = OpenApiDocument(info.Prefix, info.Version, PrometheusServed(svc.Conf->Prometheus.Api));

  svc.Engine->Root().GET(std::string(kServiceInfoPath),
                         {[text = infoText](engine::RequestContext& c) { c.Data(200, kJson, text); }}, engine::Runs::kInline);
  group.group->GET("/openapi.json", {[docText](engine::RequestContext& c) { c.Data(200, kJson, docText); }},
                   engine::Runs::kInline);
}

}  // namespace api
