// Fixtures of the cluster tests: a private stack with a three-node NATS
// cluster beside it, a library with one collection per definition, its
// snapshots, and a JetStream publisher that retries until the stream has
// the event (deduplicated by its id).
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fault/fault_fixture.h"

// The stack and, with `cluster`, scripts/stack start-cluster in its directory.
class ClusterStack {
 public:
  explicit ClusterStack(bool cluster);
  ~ClusterStack();
  const PrivateStack& Stack() const { return stack_; }
  // The client URL of node 1..3, and all three as one list.
  std::string NodeUrl(int node) const;
  std::string Urls() const;
  int Run(const std::string& verb) const { return stack_.Run(verb); }

 private:
  PrivateStack stack_;
  std::map<std::string, std::string> vars_;
};

struct Snapshot {
  std::string def;
  int64_t count = 0;
  int64_t millis = 0;  // createTime
};

// A library whose definition d<k> counts the collection c<k>, k < defs.
class CountedLibrary {
 public:
  CountedLibrary(const PrivateStack& stack, const std::string& central, int defs);
  // The same under the database name `name`.
  CountedLibrary(const PrivateStack& stack, const std::string& central, int defs, std::string name);
  const std::string& Id() const { return id_; }
  std::string Def(int k) const { return "d" + std::to_string(k); }
  void AddItem(int k);
  int64_t RealCount(int k);
  std::vector<Snapshot> Snapshots();
  // While refused, the snapshot collection takes no snapshot of d<k>: a
  // unique index on "defId" and a placeholder of that definition make every
  // insert fail, while its count still succeeds. Lifted, both are gone.
  void RefuseSnapshotsOf(int k, bool refuse);

 private:
  std::string id_, name_;
  std::shared_ptr<struct _mongoc_client_t> client_;
};

// Counts of each snapshot definition.
std::map<std::string, size_t> PerDef(const std::vector<Snapshot>& snapshots);
// The count of the newest snapshot of `def` (the largest when several share
// that time); -1 when there is none.
int64_t NewestCount(const std::vector<Snapshot>& snapshots, const std::string& def);

// The event JSON of the tests.
std::string EventJson(const std::string& def, const std::string& db_id);

class JsPublisher {
 public:
  explicit JsPublisher(const std::string& urls);
  ~JsPublisher();
  // Publishes with the message id `id` until the stream acknowledges it.
  bool Publish(const std::string& subject, const std::string& data, const std::string& id,
               std::chrono::milliseconds patience = std::chrono::seconds(60));
  // Every delivery the stream's consumer has made, redeliveries included
  // (its delivered consumer sequence); -1 when it cannot be read.
  int64_t Deliveries(const std::string& stream, const std::string& consumer);
  // Deletes the consumer, or the stream with its consumers; false when the
  // server refuses.
  bool DeleteConsumer(const std::string& stream, const std::string& consumer);
  bool DeleteStream(const std::string& stream);
  // Whether the stream has the consumer now.
  bool HasConsumer(const std::string& stream, const std::string& consumer);
  // Adds a stream on file storage capturing `subjects`.
  bool AddStream(const std::string& stream, const std::vector<std::string>& subjects);
  // The settings of a consumer the service makes, as the server has them.
  struct ConsumerSettings {
    std::string filter;
    int64_t ack_wait_ns = 0;
    int64_t max_ack_pending = 0;
    bool pull = false;
  };
  std::optional<ConsumerSettings> Consumer(const std::string& stream, const std::string& consumer);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// The deliveries past the first a stream watcher printed ("meta NumDelivered
// N" with N > 1).
size_t Redeliveries(const std::string& out);

// Waits until pred() holds; false after `timeout`.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
