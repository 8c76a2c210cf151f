/*
 * Serves the ids and labels of the stored libraries in one capped read. The path function and the
 * router both read the same setting through Mode, so the path announced and the route registered
 * agree, and a value other than 1 or 2 leaves the route off.
 */
#include "api/library_list.h"

#include <vector>

#include "api/api.h"
#include "conf/app_conf.h"
#include "db/model/database.h"
#include "db/store.h"

namespace api {
namespace {

struct LibraryList {
  std::vector<model::LibraryLabel> Libraries;
  bool More = false;  // more libraries than listed

  static constexpr auto Fields() {
    using comm::F;
    return std::tuple{F("Libraries", &LibraryList::Libraries, "libraries"), F("More", &LibraryList::More, "more")};
  }
};

// Without a Conf the mode is 0, so a caller that has seen 1 or 2 may use svc.Conf.
int32_t Mode(const Service& svc) { return svc.Conf ? svc.Conf->Dashboard.LibraryList : 0; }

}  // namespace

std::string LibraryListPath(const Service& svc) {
  const int32_t mode = Mode(svc);
  if (mode != 1 && mode != 2) return {};
  return (svc.Conf->Name.empty() ? "" : "/" + svc.Conf->Name) + std::string(kLibraryListPath);
}

void LibraryListRouter(const Service& svc, const RouteGroup& group) {
  if (Mode(svc) == 1) group.GETJWT(kLibraryListPath, GetLibraries);
  if (Mode(svc) == 2) group.GET(kLibraryListPath, GetLibraries);
}

comm::Result<comm::AnyValue> GetLibraries(engine::RequestContext&, ApiSession& apictx) {
  db::Store* store = apictx.Store();
  if (!store) return {{}, comm::Error("repo: no database handle")};
  LibraryList list;
  // Asks for 1001 to tell a full list from a cut one: 1000 rows leave More false, 1001 are cut to
  // 1000 and set it.
  if (comm::Error err = store->ListLibraries(apictx.CreateRepoCtx().Ctx, kMostListedLibraries + 1, list.Libraries))
    return {{}, err};
  if (static_cast<int64_t>(list.Libraries.size()) > kMostListedLibraries) {
    list.Libraries.resize(kMostListedLibraries);
    list.More = true;
  }
  return {comm::AnyValue(std::move(list)), {}};
}

}  // namespace api
