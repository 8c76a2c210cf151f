#pragma once

// The asset event intake: how the service takes "asset.added" and
// "asset.removed" (each instance on its own, shared in a queue group, or from
// a durable JetStream stream) and the count action behind them.

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/nats.h"
#include "comm/nats_watcher.h"
#include "conf/app_conf.h"
#include "db/db.h"
#include "db/model/asset_count.h"

namespace bus {

// The database handle the intake counts with. Start-up opens the gate once
// the handle exists; events that arrive before wait for it.
class DatabaseGate {
 public:
  void Open(std::shared_ptr<db::MongoDB> mongo);
  std::shared_ptr<db::MongoDB> Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  std::shared_ptr<db::MongoDB> mongo_;
};

// What became of one event.
struct CountOutcome {
  enum Kind {
    kStored,
    // Can never be stored: not an event, no such library or definition.
    kUnstorable,
    // MongoDB failed; the same event may succeed later.
    kFailed,
  } kind;
  // Why it was not stored (the drop reason of the event metrics):
  // "bad_json", "unknown_library", "unknown_definition" or "mongodb_error".
  const char* reason;
};

enum class IntakeMode { kEach, kShared, kDurable };

// The pending limits of the two asset subscriptions: past them the client
// drops events (printed and counted by the bus).
inline constexpr int kPendingMessages = 65536;
inline constexpr int kPendingBytes = 64 * 1024 * 1024;

class Intake : public std::enable_shared_from_this<Intake> {
 public:
  Intake(conf::NatsConf settings, std::shared_ptr<DatabaseGate> gate);

  IntakeMode Mode() const;
  // Subscribes the asset subjects on the bus (each / shared), or makes sure
  // of the stream and registers its watcher (durable), which Run starts.
  void Attach(comm::NatsBus& bus);
  // The durable intake's stream watcher, for the bus to run; empty otherwise.
  std::shared_ptr<comm::NatsStreamWather> Watcher();
  // The asset subscriptions Attach made ("asset.added", "asset.removed");
  // empty for the durable intake.
  std::vector<natsSubscription*> Subscriptions() const { return subs_; }

  void AssetAddHandler(natsMsg* msg);
  void AssetRemoveHandler(natsMsg* msg);
  // One message of the durable consumer: acknowledged once stored,
  // terminated when it can never be stored, left for redelivery otherwise.
  void StreamHandler(natsMsg* msg);

  const conf::NatsConf& Settings() const { return settings_; }

  // The orderly stop of the plain and shared intakes: the asset
  // subscriptions take no new events, and those the server delivered
  // before are still handled. (The durable intake's watcher ends with the
  // bus's termination context after the event in hand.)
  void Drain();
  // Until the drained subscriptions have handled their events; false when
  // some are left at `deadline`.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  CountOutcome handle(const char* actionName, natsMsg* msg);

  conf::NatsConf settings_;
  std::shared_ptr<DatabaseGate> gate_;
  std::vector<natsSubscription*> subs_;
};

// Recounts the event's definition in `mongo` and stores a snapshot in the
// library's "assetcount" collection.
CountOutcome AssetCountAction(const std::string& actionName, const model::AssetEvent& req,
                              const std::shared_ptr<db::MongoDB>& mongo);

// Makes sure the stream `name` exists; a missing one is created capturing
// both asset subjects, on file storage with work-queue retention and
// `replicas` copies. An existing stream is used as it is.
comm::Error EnsureAssetStream(comm::NatsBus& bus, const std::string& name, int64_t replicas);

}  // namespace bus
