// One partition run's world: three NATS nodes (JetStream, the stream on all
// three), the MongoDB host (FerretDB, Redis and the configuration
// responder), three service instances on the durable intake and the client
// host, each a network namespace; the client's store and JetStream handles.
#pragma once

#include <mongoc/mongoc.h>
#include <nats/nats.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/partition/fault_schedule.h"
#include "tests/e2e/partition/history_check.h"
#include "tests/e2e/partition/partition_hosts.h"
#include "tests/support/temp_dir.h"

constexpr const char* kStream = "ASSET_EVENTS";
constexpr const char* kConsumer = "vorl-intake";
constexpr int kDefsPerLibrary = 20;

// The definition id of `d` ("l3d17"): unique across the run's libraries.
std::string DefId(const DefKey& d);
std::string EventJson(const DefKey& d, const std::string& library_id);

// The client's MongoDB connection.
class Store {
 public:
  explicit Store(const std::string& uri);
  ~Store();
  // Libraries 0..n-1, each with kDefsPerLibrary definitions counting one
  // collection each; their ids.
  std::vector<std::string> Seed(const std::string& central, int n);
  void AddItem(const DefKey& d);
  int64_t Count(const DefKey& d);
  std::map<DefKey, std::vector<StoredSnapshot>> Snapshots(int libraries);

 private:
  mongoc_client_t* client_ = nullptr;
};

struct ConsumerState {
  bool read = false;
  int64_t delivered = 0;  // deliveries, redeliveries included
  int64_t pending = 0, ack_pending = 0, redelivered = 0;
  uint64_t last_seq = 0;  // of the stream
};

// The client's NATS connection: JetStream publishes with acknowledgements.
class JsClient {
 public:
  explicit JsClient(const std::string& urls);
  ~JsClient();
  // Up to `attempts` publishes with the message id `id`, each waiting 2 s for
  // the stream's acknowledgement; whether one came.
  bool Publish(const std::string& subject, const std::string& data, const std::string& id, int attempts);
  ConsumerState Consumer();

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

class PartitionCluster {
 public:
  explicit PartitionCluster(std::chrono::seconds ack_wait);
  ~PartitionCluster();

  void Apply(const Fault& f);
  void Heal(const Fault& f);
  // Every link healed, every process running.
  void HealAll();
  Hosts& Net() { return hosts_; }
  Store& Db() { return *store_; }
  JsClient& Js() { return *js_; }
  std::string Urls() const;
  HostProcess& Instance(int i) { return *instances_.at(i); }
  // The last `bytes` of each program's log, titled.
  std::string LogTails(size_t bytes) const;
  std::string Dir() const { return dir_.Path().string(); }

 private:
  void StartInstance(int i);

  std::chrono::seconds ack_wait_;
  TempDir dir_;
  Hosts hosts_;
  std::vector<std::unique_ptr<HostProcess>> nodes_, instances_;
  std::unique_ptr<HostProcess> mongo_, redis_, configer_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<JsClient> js_;
};
