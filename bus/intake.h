#pragma once

// The asset event intake: how the service takes "asset.added" and
// "asset.removed" (each instance on its own, shared in a queue group, or from
// a durable JetStream stream) and the count action behind them.

#include <nats/nats.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/drain.h"
#include "comm/nats.h"
#include "comm/nats_watcher.h"
#include "conf/app_conf.h"
#include "db/db.h"
#include "db/model/asset_count.h"
#include "db/store.h"

namespace bus {

// The store the intake counts with. Start-up opens the gate once the
// database handle exists; events that arrive before wait for it.
class DatabaseGate {
 public:
  void Open(std::shared_ptr<db::Store> store);
  // A store with the default count settings over `mongo`; nullptr closes.
  void Open(std::shared_ptr<db::MongoDB> mongo);
  std::shared_ptr<db::Store> Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  std::shared_ptr<db::Store> store_;
};

// Why an event was not stored; its label is the drop reason of the event
// metrics.
enum class DropReason {
  kNone,                   // stored, or still counting
  kBadJson,                // not an event
  kUnknownLibrary,
  kUnknownDefinition,
  kInvalidLibraryName,     // a library name that is no database name
  kInvalidCollectionName,  // a collection name that is no collection name
  kOversizedId,            // a DbId or DefId longer than kMaxDbIdBytes / kMaxDefIdBytes
  kMongoRefused,           // MongoDB refused the request itself
  kMongoError,             // MongoDB failed for now
};
// "bad_json", "unknown_library", ...; "" for kNone.
const char* DropLabel(DropReason reason);

// What became of one event.
struct CountOutcome {
  enum Kind {
    kStored,
    // Can never be stored: not an event, no such library or definition, a
    // library name that is no database name, a collection name that is no
    // collection name.
    kUnstorable,
    // MongoDB failed; the same event may succeed later.
    kFailed,
  } kind;
  DropReason reason;
  // The MongoDB error, when there was one.
  comm::Error err;
};

// A failed MongoDB operation of the count action: unstorable when MongoDB
// refused the request itself, else failed for now.
CountOutcome MongoFailure(const comm::Error& err);

// The durable consumer of the intake as the service makes it.
struct AssetConsumer {
  std::string durable;
  std::string filter;
  comm::Duration ack_wait{};
  int64_t max_ack_pending = 0;
  int64_t max_deliver = 0;  // 0: no limit
};

enum class IntakeMode { kEach, kShared, kDurable };

// The event an asset subject carries: "asset.added" or "asset.removed".
enum class AssetAction { kAdd, kRemove };

// The pending limits of the two asset subscriptions: past them the client
// drops events (printed and counted by the bus). The message limit is
// Nats.PendingMessages, by default kSubscriptionPendingMessages, so that a
// burst the lanes would hold is not dropped while the subscription's thread
// hands it over; kPendingMessages also bounds the events a lane holds not
// looked up yet.
inline constexpr int kPendingMessages = 65536;
inline constexpr int kSubscriptionPendingMessages = 262144;
inline constexpr int kPendingBytes = 64 * 1024 * 1024;
// The longest ids an event may name: a library id is 24 hex digits, and no
// definition id comes near 1 KiB. Longer ones are refused as the event
// comes in, so that the lanes never hold them.
inline constexpr size_t kMaxDbIdBytes = 24;
inline constexpr size_t kMaxDefIdBytes = 1024;

class IntakeLane;
struct EventWork;

class Intake : public std::enable_shared_from_this<Intake>, public comm::Drainable {
 public:
  Intake(conf::NatsConf settings, std::shared_ptr<DatabaseGate> gate);
  ~Intake();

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
  // Whether events can come in: the durable intake has a subscribed consumer;
  // always for the other modes.
  bool Up() const;

  // Seconds the oldest event taken and not yet finished has waited; 0 when
  // none waits.
  double Lag() const;
  // The orderly stop: the asset subscriptions take no new events, and those
  // the server delivered before are still handled; the durable intake hands
  // what its consumer delivers from now on back to the stream at once, for
  // another instance, and acknowledges the events it holds once stored.
  void StartDrain() override;
  bool Draining() const override { return closing_.load(); }
  // Until the drained subscriptions have handled their events and every
  // event taken is finished; false when some are left at `deadline`. The
  // connection must stay open meanwhile: the acknowledgements use it.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) override;
  // Nothing is stored from here on: the acknowledgements of what was stored
  // go out before the connection closes.
  void CutShort() override;

 private:
  // Takes one message into its lane; `lane` 0 for "asset.added" (and the
  // durable intake's both subjects), 1 for "asset.removed".
  void take(AssetAction action, natsMsg* msg, size_t lane);
  void finish(const EventWork& work);
  void reply(const std::string& subject, const char* word);
  AssetConsumer consumer() const;
  // The stream and the consumer, at start-up: tried again for the start-up
  // wait while JetStream answers with errors.
  comm::Error prepareDurable(comm::NatsBus& bus);

  conf::NatsConf settings_;
  std::shared_ptr<DatabaseGate> gate_;
  std::vector<natsSubscription*> subs_;
  natsConnection* nc_ = nullptr;
  std::vector<std::unique_ptr<IntakeLane>> lanes_;
  std::atomic<bool> closing_{false};  // StartDrain was called
  // Watcher tasks of the durable intake that are subscribed.
  std::atomic<int> consuming_{0};
};

// Makes sure the stream `name` exists; a missing one is created capturing
// both asset subjects, on file storage with work-queue retention and
// `replicas` copies. An existing stream is used as it is.
comm::Error EnsureAssetStream(jsCtx* js, const std::string& name, int64_t replicas);

// Makes sure the stream has the consumer; a missing one is created pull,
// explicit acks, all messages, with `consumer`'s settings. An existing one
// is used as it is.
comm::Error EnsureAssetConsumer(jsCtx* js, const std::string& stream, const AssetConsumer& consumer);

}  // namespace bus
