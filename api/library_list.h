#pragma once

// The list of library ids and labels the dashboard's library picker offers,
// served only where the operator turns it on (Dashboard.LibraryList).

#include <string>

#include "api/handler.h"

namespace api {

// Libraries listed at most; the answer says when there are more.
inline constexpr int64_t kMostListedLibraries = 1000;

// The route's path under the group, and the path the service info names
// (empty while the route is off).
inline constexpr std::string_view kLibraryListPath = "/asset/libraries";
std::string LibraryListPath(const Service& svc);

// Registers GET kLibraryListPath when the setting serves it: 1 behind the
// token check, 2 to all.
void LibraryListRouter(const Service& svc, const RouteGroup& group);

comm::Result<comm::AnyValue> GetLibraries(engine::RequestContext& c, ApiSession& apictx);

}  // namespace api
