#pragma once

// Diagnostic routes: one that does nothing, two that inject an "asset.added"
// event (on the service's bus) which its own subscription then handles.

#include "api/handler.h"

namespace api {

void TestRouter(const RouteGroup& r);

comm::Result<comm::AnyValue> Printa(engine::RequestContext& c, ApiSession& apictx);

}  // namespace api
