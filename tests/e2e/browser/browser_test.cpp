// The dashboard and the OpenAPI document, checked by node scripts against the
// running service with a seeded library: the page in headless Chromium
// (playwright-core), the document with a real OpenAPI validator and the live
// answers with a JSON Schema validator.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/api/service_fixture.h"

namespace {

struct Def {
  const char* id;
  const char* label;
  int64_t type;
  const char* collection;
  int docs;
};

const Def kDefs[] = {
    {"62bb00000000000000000001", "Chairs", 10, "mesh_chairs", 7},
    {"62bb00000000000000000002", "Lamps", 10, "mesh_lamps", 3},
    {"62bb00000000000000000003", "Photos", 20, "image_photos", 5},
    {"62bb00000000000000000004", "Metals", 30, "material_metals", 2},
    {"62bb00000000000000000005", "Skies", 40, "env3d_skies", 4},
    {"62bb00000000000000000006", "Other kind", 50, "other_kind", 6},  // in no list
};

// A library whose definitions have snapshots every 37, 60, 83, ... minutes
// over 2022-10-13 to 2022-10-20: each series has its own number of points,
// and steps of one and six hours thin them differently.
std::string SeedLibrary(VorlService& svc) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Label = "browser test";
  library.Assets.emplace();
  std::vector<model::AssetCount> snaps;
  const int64_t from = comm::Time::FromCivil(2022, 10, 13, 0, 0, 0).UnixSeconds();
  const int64_t to = comm::Time::FromCivil(2022, 10, 20, 0, 0, 0).UnixSeconds();
  for (const Def& d : kDefs) {
    library.Assets->push_back(Definition(d.id, d.label, d.type, d.collection));
    svc.Mongo().AddDocs(library.Name, d.collection, d.docs);
  }
  for (size_t i = 0; i + 1 < std::size(kDefs); ++i) {
    const int64_t every = (37 + 23 * static_cast<int64_t>(i)) * 60;
    for (int64_t t = from + 60 + static_cast<int64_t>(i) * 97; t <= to; t += every) {
      model::AssetCount a;
      a.DefId = kDefs[i].id;
      a.Count = (t - from) / 3600 % 17 + static_cast<int64_t>(i);
      a.CreateTime = comm::Time::FromUnix(t);
      snaps.push_back(a);
    }
  }
  svc.Mongo().AddSnapshots(library.Name, snaps);
  return svc.Mongo().AddLibrary(library);
}

// A library of 40 definitions, ten of each type, with hourly snapshots over
// the same week: counts from 0 to a few hundred, one in the millions, one
// collection of 1,234 documents for a count with a thousands separator, and
// long collection names.
std::string SeedManyLibrary(VorlService& svc) {
  static const char* kNames[4][10] = {
      {"Chairs", "Tables", "Lamps", "Sofas", "Shelves", "Beds", "Desks", "Stools", "Cabinets", "Benches"},
      {"Photos", "Textures", "Icons", "Banners", "Sketches", "Renders", "Logos", "Thumbnails", "Scans", "Posters"},
      {"Metals", "Woods", "Fabrics", "Glass", "Stones", "Plastics", "Leathers", "Ceramics", "Papers", "Rubbers"},
      {"Studios", "Skies", "Interiors", "Forests", "Cities", "Deserts", "Oceans", "Mountains", "Night skies", "Caves"}};
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Label = "forty definitions";
  library.Assets.emplace();
  std::vector<model::AssetCount> snaps;
  const int64_t from = comm::Time::FromCivil(2022, 10, 13, 0, 0, 0).UnixSeconds();
  const int64_t to = comm::Time::FromCivil(2022, 10, 20, 0, 0, 0).UnixSeconds();
  for (int type = 0; type < 4; ++type) {
    for (int i = 0; i < 10; ++i) {
      const int n = type * 10 + i;
      char id[25];
      std::snprintf(id, sizeof id, "62cc%020d", n + 1);
      // Every fifth collection has a long name without a space, as libraries have.
      const std::string collection = std::string("c") + std::to_string(n) + "_" + kNames[type][i] +
                                     (n % 5 == 0 ? "_archived_from_the_northern_showroom_catalogue_2022_v2" : "");
      library.Assets->push_back(Definition(id, kNames[type][i], 10 * (type + 1), collection));
      svc.Mongo().AddDocs(library.Name, collection, n == 3 ? 1234 : n % 7 + 1);
      const int64_t base = n == 0 ? 2000000 : 5 + 11 * n;
      for (int64_t t = from + 30 * n; t <= to; t += 3600) {
        model::AssetCount a;
        a.DefId = id;
        a.Count = base + (t - from) / 3600 * (n == 0 ? 997 : 1) % (n == 0 ? 500000 : 40 + n);
        a.CreateTime = comm::Time::FromUnix(t);
        snaps.push_back(a);
      }
    }
  }
  svc.Mongo().AddSnapshots(library.Name, snaps);
  return svc.Mongo().AddLibrary(library);
}

// A library whose second definition gets its first snapshot mid-week, on
// 2022-10-16 12:00: the definition set changes there.
std::string SeedLateLibrary(VorlService& svc) {
  model::Database library;
  library.Name = svc.LibraryDb();
  library.Label = "a definition added later";
  library.Assets = {{Definition("62dd00000000000000000001", "Early", 10, "early"),
                     Definition("62dd00000000000000000002", "Late", 20, "late")}};
  std::vector<model::AssetCount> snaps;
  const int64_t from = comm::Time::FromCivil(2022, 10, 13, 0, 0, 0).UnixSeconds();
  const int64_t late = comm::Time::FromCivil(2022, 10, 16, 12, 0, 0).UnixSeconds();
  for (int64_t t = from; t <= from + 7 * 86400; t += 3600) {
    for (const auto& [def, since] : {std::pair{"62dd00000000000000000001", from}, {"62dd00000000000000000002", late}}) {
      if (t < since) continue;
      model::AssetCount a;
      a.DefId = def;
      a.Count = (t - from) / 3600 % 9 + 1;
      a.CreateTime = comm::Time::FromUnix(t);
      snaps.push_back(a);
    }
  }
  svc.Mongo().AddSnapshots(library.Name, snaps);
  return svc.Mongo().AddLibrary(library);
}

// The program's path from PATH, or empty.
std::string FromPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    std::string dir = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// Runs a node script of this folder; fails the test unless it exits 0.
void RunCheck(const std::string& script, const std::vector<std::string>& args) {
  const std::string node_bin = FromPath("node");
  ASSERT_FALSE(node_bin.empty()) << "no node on PATH: run scripts/deps";
  std::vector<std::string> argv = {node_bin, std::string(VORL_BROWSER_SCRIPTS) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(std::filesystem::exists(std::string(VORL_BROWSER_SCRIPTS) + "/node_modules"))
      << "the npm packages are missing: run scripts/deps";
  Process node(argv, VORL_BROWSER_SCRIPTS);
  // A bound against a hang, not a speed check: the dashboard's check takes about
  // 100 s on an idle machine and three times that on two busy cores.
  auto status = node.Wait(std::chrono::seconds(600));
  if (!status) node.Signal(SIGKILL);
  ASSERT_TRUE(status) << script << " did not finish\n" << node.Out() << node.Err();
  EXPECT_EQ(*status, 0) << node.Out() << node.Err();
  std::printf("%s", node.Out().c_str());
}

ServiceOptions RealStatic() {
  ServiceOptions o;
  o.name = "stats";  // not the default: the page must find the prefix itself
  o.static_dir = VORL_STATIC_DIR;
  o.extra_yaml = "Version: \"3.2.1-e2e\"\n";  // the OpenAPI document must carry it
  return o;
}

TEST(Dashboard, ShowsTheSeededLibraryInChromium) {
  ServiceOptions o = RealStatic();
  o.extra_yaml += "Dashboard:\n  LibraryList: 2\n";  // the picker lists the libraries
  VorlService svc(o);
  std::string id = SeedLibrary(svc);
  std::string many = SeedManyLibrary(svc);
  std::string late = SeedLateLibrary(svc);
  std::string counts = "{";
  for (const Def& d : kDefs) {
    if (d.type == 50) continue;
    counts += std::string(counts.size() > 1 ? "," : "") + "\"" + d.collection + "\":" + std::to_string(d.docs);
  }
  counts += "}";
  const std::string out = VORL_BROWSER_OUT;
  const std::string c = R"({"dbId":")" + id + R"(","manyId":")" + many + R"(","lateId":")" + late +
                        R"(","unknownId":"62bbffffffffffffffffffff",)" +
                        R"("start":"2022-10-13T00:00:00","end":"2022-10-20T00:00:00","step":3600,"newStep":21600,)" +
                        R"("counts":)" + counts + R"(,"shots":")" + out + R"("})";
  const char* shots[] = {"dashboard_light.png",      "dashboard_dark.png",          "dashboard_phone.png",
                         "dashboard_40.png",         "dashboard_40_light.png",      "dashboard_40_1280.png",
                         "dashboard_40_1280_light.png", "dashboard_40_phone.png", "dashboard_40_phone_light.png",
                         "dashboard_40_wide.png"};
  for (const char* s : shots) std::filesystem::remove(out + "/" + s);
  RunCheck("dashboard_check.js", {"http://127.0.0.1:" + std::to_string(svc.Port()), c});
  for (const char* s : shots) EXPECT_TRUE(std::filesystem::exists(out + "/" + s)) << s;
}

TEST(OpenApi, DocumentIsValidAndLiveAnswersMatchIt) {
  VorlService svc(RealStatic());
  std::string id = SeedLibrary(svc);
  RunCheck("openapi_check.js", {"http://127.0.0.1:" + std::to_string(svc.Port()), id});
}

TEST(OpenApi, ReadablePageDrawsEveryOperationFromVendoredFiles) {
  VorlService svc(RealStatic());
  RunCheck("api_page_check.js", {"http://127.0.0.1:" + std::to_string(svc.Port()), VORL_BROWSER_OUT});
}

}  // namespace
