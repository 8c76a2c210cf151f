#pragma once

// Diagnostic routes: one that does nothing, two that inject an "asset.added"
// event which the service's own subscription then handles.

#include "api/handler.h"

namespace api {

void TestRouter(const RouteGroup& r);

comm::Result<comm::AnyValue> Printa(engine::RequestContext& c, ApiSession& apictx);
comm::Result<comm::AnyValue> TestSubscribe(engine::RequestContext& c, ApiSession& apictx);
comm::Result<comm::AnyValue> TestInMongo(engine::RequestContext& c, ApiSession& apictx);

}  // namespace api
