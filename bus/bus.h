#pragma once

// The service's bus: one connection and the asset event intake on it.

#include <memory>

#include "bus/intake.h"
#include "comm/nats.h"
#include "conf/app_conf.h"

namespace bus {

// The service's bus, set once by NewNatsBus during start-up.
std::shared_ptr<comm::NatsBus> NatsCenter();

// Whether the intake NewNatsBus set up takes events: false while the durable
// intake has no subscribed consumer; true for the other modes.
bool IntakeUp();

// Connects with the configured URL and reconnect settings, sets NatsCenter
// and takes the asset events as `intake` says: subscribes "asset.added" and
// "asset.removed" (plain or in a queue group), or makes sure of the stream
// and registers its watcher. Raises comm::Exception when NATS cannot be
// reached or the stream cannot be made.
std::shared_ptr<comm::NatsBus> NewNatsBus(const conf::AppConf& app, std::shared_ptr<Intake> intake);

}  // namespace bus
