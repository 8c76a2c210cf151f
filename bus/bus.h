#pragma once

// The service's bus: one connection, the two asset event subscriptions, and
// the count action behind them.

#include <nats/nats.h>

#include <memory>
#include <string>

#include "comm/nats.h"
#include "conf/app_conf.h"
#include "db/model/asset_count.h"

namespace bus {

// The service's bus, set once by NewNatsBus during start-up.
std::shared_ptr<comm::NatsBus> NatsCenter();

// Connects with the configured URL and reconnect settings, sets NatsCenter
// and subscribes "asset.added" and "asset.removed"; raises comm::Exception
// when NATS cannot be reached.
std::shared_ptr<comm::NatsBus> NewNatsBus(const conf::AppConf& app);

void AssetAddHandler(natsMsg* msg);
void AssetRemoveHandler(natsMsg* msg);

// Recounts the event's definition and stores a snapshot in the library's
// "assetcount" collection. nullptr when stored, else why not: "mongodb_error",
// "unknown_library" or "unknown_definition".
const char* AssetCountAction(const std::string& actionName, const model::AssetEvent& req);

}  // namespace bus
