/*
 * Brings up a small system on separate hosts and lets a test break and mend it: three NATS nodes,
 * the store and Redis, a configuration responder and three service instances. The constructor
 * starts them in order of dependence and waits along the way, since an instance needs the nodes,
 * the store and its configuration. A test's own traffic goes through Store, which writes and reads
 * documents, and JsClient, which publishes and reads the consumer's state. Apply and Heal take the
 * same Fault, one to begin it and one to end it, and the destructor takes everything down from the
 * instances back to the store.
 */
#include "tests/e2e/partition/partition_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "comm/nats.h"
#include "tests/support/servers.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The order matters: Fault::node indexes this list and nodes_, as Fault::instance does kInstances
// and instances_.
const std::vector<std::string> kNodes{"n1", "n2", "n3"};
const std::vector<std::string> kInstances{"s1", "s2", "s3"};
// `db` carries the store, Redis and the configuration responder together; `cl` is the host this
// process enters.
const std::vector<std::string> kAllHosts{"n1", "n2", "n3", "db", "s1", "s2", "s3", "cl"};
constexpr const char* kCentral = "pcentral";

// Tests the predicate before looking at the clock, so it runs at least once and gets a last try
// after the final sleep. The timeout does not interrupt a predicate that is running, so the wait
// can last longer by that call's own time.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout; !pred();) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// GET http://ip:port/path answers 200 within a second.
bool HttpOk(const std::string& ip, int port, const std::string& path) {
  // Non-blocking, so that a host that drops packets costs at most the one-second poll below and
  // not the kernel's long connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string reply;
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The connect is normally still in progress here, which is why its result is ignored; the socket
  // turns writable once it is settled. A refused connection can look writable too, and then the
  // send fails.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT)) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      p = {fd, POLLIN, 0};
      char buf[256];
      if (::poll(&p, 1, 1000) == 1) {
        // One read is enough for the status line, which is all that is checked. A shorter first
        // piece counts as not OK.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
}

std::string Tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Holds a collection handle for one scope, so the paths that throw release it too. It must go
// before the client it was taken from, which holds for the local uses in Store.
struct Coll {
  Coll(mongoc_client_t* c, const std::string& db, const std::string& name)
      : raw(mongoc_client_get_collection(c, db.c_str(), name.c_str())) {}
  ~Coll() { mongoc_collection_destroy(raw); }
  mongoc_collection_t* raw;
};

std::string LibraryName(int lib) { return "plib" + std::to_string(lib); }

}  // namespace

// Both Seed and the lookup in Snapshots use this form, so a change here changes the seeded ids and
// the ids expected back alike.
std::string DefId(const DefKey& d) { return "l" + std::to_string(d.first) + "d" + std::to_string(d.second); }

// The text is put together without escaping, so library_id must hold no quotes or backslashes; the
// hex ids that Seed returns meet this.
std::string EventJson(const DefKey& d, const std::string& library_id) {
  return R"({"DefId":")" + DefId(d) + R"(","DbId":")" + library_id + R"(","Api":"partition"})";
}

// ---- Store ------------------------------------------------------------------

Store::Store(const std::string& uri) {
  static std::once_flag once;
  // The driver has to be initialised before any other call to it and just once per process,
  // however many Store objects are made.
  std::call_once(once, [] { mongoc_init(); });
  client_ = mongoc_client_new(uri.c_str());
  // Null means that the URI could not be parsed. An unreachable server shows up only at the first
  // operation.
  if (!client_) throw std::runtime_error("bad MongoDB URI " + uri);
}

Store::~Store() { mongoc_client_destroy(client_); }

// The returned ids are in library order, so ids[lib] belongs to the database LibraryName(lib),
// which AddItem and Count write to and read.
std::vector<std::string> Store::Seed(const std::string& central, int n) {
  std::vector<std::string> ids;
  Coll c(client_, central, "database");
  for (int lib = 0; lib < n; ++lib) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    // An ObjectId is 24 hex digits, plus the terminating zero.
    char hex[25];
    bson_oid_to_string(&oid, hex);
    ids.emplace_back(hex);
    // `assets` and each `def` are written inside `doc` while open, so they have to be ended from
    // the innermost outwards before `doc` is used again.
    bson_t doc, assets;
    bson_init(&doc);
    BSON_APPEND_OID(&doc, "_id", &oid);
    BSON_APPEND_UTF8(&doc, "name", LibraryName(lib).c_str());
    BSON_APPEND_ARRAY_BEGIN(&doc, "assets", &assets);
    for (int k = 0; k < kDefsPerLibrary; ++k) {
      bson_t def;
      // BSON arrays are documents keyed "0", "1" and so on. For lib 0 and k 1 this gives key "1",
      // id "l0d1" and collection "c1".
      const std::string key = std::to_string(k), id = DefId({lib, k}), coll = "c" + key;
      BSON_APPEND_DOCUMENT_BEGIN(&assets, key.c_str(), &def);
      BSON_APPEND_UTF8(&def, "id", id.c_str());
      BSON_APPEND_INT32(&def, "type", 10);
      BSON_APPEND_UTF8(&def, "collection", coll.c_str());
      bson_append_document_end(&assets, &def);
    }
    bson_append_array_end(&doc, &assets);
    bson_error_t error;
    // The result is kept so that the document is freed before a failure throws.
    bool ok = mongoc_collection_insert_one(c.raw, &doc, nullptr, nullptr, &error);
    bson_destroy(&doc);
    if (!ok) throw std::runtime_error(std::string("seeding a library: ") + error.message);
  }
  return ids;
}

void Store::AddItem(const DefKey& d) {
  Coll c(client_, LibraryName(d.first), "c" + std::to_string(d.second));
  bson_t* item = BCON_NEW("k", BCON_INT32(d.second));
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(c.raw, item, nullptr, nullptr, &error);
  bson_destroy(item);
  if (!ok) throw std::runtime_error(std::string("adding an item: ") + error.message);
}

int64_t Store::Count(const DefKey& d) {
  Coll c(client_, LibraryName(d.first), "c" + std::to_string(d.second));
  bson_t filter = BSON_INITIALIZER;
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(c.raw, &filter, nullptr, nullptr, nullptr, &error);
  // A failed count comes back as -1; throwing keeps it from being taken for a real number of
  // items.
  if (n < 0) throw std::runtime_error(std::string("counting: ") + error.message);
  return n;
}

std::map<DefKey, std::vector<StoredSnapshot>> Store::Snapshots(int libraries) {
  // Maps the stored text back to its key: "l0d1" to {0, 1}.
  std::map<std::string, DefKey> keys;
  for (int lib = 0; lib < libraries; ++lib)
    for (int k = 0; k < kDefsPerLibrary; ++k) keys[DefId({lib, k})] = {lib, k};
  std::map<DefKey, std::vector<StoredSnapshot>> out;
  for (int lib = 0; lib < libraries; ++lib) {
    Coll c(client_, LibraryName(lib), "assetcount");
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.raw, &filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      bson_iter_t it;
      std::string def;
      // A field that is absent or of another type leaves its 0 here. An absent defId stays empty,
      // matches no key and throws below.
      StoredSnapshot s;
      if (bson_iter_init_find(&it, doc, "defId") && BSON_ITER_HOLDS_UTF8(&it)) def = bson_iter_utf8(&it, nullptr);
      if (bson_iter_init_find(&it, doc, "count") && BSON_ITER_HOLDS_NUMBER(&it)) s.count = bson_iter_as_int64(&it);
      if (bson_iter_init_find(&it, doc, "createTime") && BSON_ITER_HOLDS_DATE_TIME(&it))
        s.millis = bson_iter_date_time(&it);
      auto key = keys.find(def);
      if (key == keys.end()) throw std::runtime_error("a snapshot of an unknown definition " + def);
      out[key->second].push_back(s);
    }
    bson_error_t error;
    // The cursor's loop ends in the same way on an error as at the end of the data. Without this
    // check a broken read would pass for fewer snapshots. The error is read before the cursor is
    // destroyed.
    bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    if (failed) throw std::runtime_error(std::string("reading assetcount: ") + error.message);
  }
  return out;
}

// ---- JsClient ---------------------------------------------------------------

JsClient::JsClient(const std::string& urls) {
  natsOptions* opts = nullptr;
  // Each step runs only while the status is still good, so the first failure is the one that the
  // exception names.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = comm::SetServerUrls(opts, urls);
  // -1 means no limit: the client has to outlast faults of any length, trying again every 100 ms.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  // A node that is cut off is left within about 3 s.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 1000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
  if (s != NATS_OK) throw std::runtime_error(std::string("client: ") + natsStatus_GetText(s));
}

JsClient::~JsClient() {
  // The context works on the connection, so it goes first.
  if (js_) jsCtx_Destroy(js_);
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

// True means that the stream acknowledged an attempt. False leaves it open whether the message was
// stored, because an acknowledgement can be lost on its way back. With 3 attempts that each wait
// the full 2 s, a failure takes about 3 * 2.2 = 6.6 s.
bool JsClient::Publish(const std::string& subject, const std::string& data, const std::string& id, int attempts) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // Every attempt carries the same id, so the stream can recognise a repeat of a message it
  // already holds, within its duplicate window.
  po.MsgId = id.c_str();
  po.MaxWait = 2000;
  for (int i = 0; i < attempts; ++i) {
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(), static_cast<int>(data.size()), &po, nullptr);
    if (ack) jsPubAck_Destroy(ack);
    if (s == NATS_OK) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// On any failure the result keeps `read` false, and its numbers then mean nothing. The two
// requests are answered one after the other, so last_seq may already include messages that the
// consumer figures do not.
ConsumerState JsClient::Consumer() {
  ConsumerState st;
  jsConsumerInfo* ci = nullptr;
  jsStreamInfo* si = nullptr;
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = 2000;
  if (js_GetConsumerInfo(&ci, js_, kStream, kConsumer, &o, nullptr) != NATS_OK) return st;
  if (js_GetStreamInfo(&si, js_, kStream, &o, nullptr) != NATS_OK) {
    jsConsumerInfo_Destroy(ci);
    return st;
  }
  st.read = true;
  // The consumer sequence moves on with each delivery, repeats included, so it can exceed the
  // number of messages.
  st.delivered = static_cast<int64_t>(ci->Delivered.Consumer);
  st.pending = static_cast<int64_t>(ci->NumPending);
  st.ack_pending = ci->NumAckPending;
  st.redelivered = ci->NumRedelivered;
  st.last_seq = si->State.LastSeq;
  jsConsumerInfo_Destroy(ci);
  jsStreamInfo_Destroy(si);
  return st;
}

// ---- PartitionCluster -----------------------------------------------------

PartitionCluster::PartitionCluster(std::chrono::seconds ack_wait) : ack_wait_(ack_wait), hosts_(kAllHosts) {
  const std::string nats = RequireEnv("VORL_NATS_SERVER"), ferret = RequireEnv("VORL_FERRETDB");
  const std::string db_ip = hosts_.Ip("db");
  std::filesystem::create_directories(dir_.Path() / "ferret");
  std::filesystem::create_directories(dir_.Path() / "ferret-state");
  mongo_ = std::make_unique<HostProcess>(
      hosts_, "db",
      std::vector<std::string>{ferret, "--handler=sqlite", "--sqlite-url=file:" + (dir_ / "ferret") + "/",
                               "--listen-addr=" + db_ip + ":27017", "--state-dir=" + (dir_ / "ferret-state"),
                               "--telemetry=disable", "--debug-addr=-", "--log-level=warn"},
      dir_ / "mongo.log");
  redis_ = std::make_unique<HostProcess>(
      hosts_, "db",
      std::vector<std::string>{"/usr/bin/redis-server", "--port", "6379", "--bind", db_ip, "--save", "",
                               "--appendonly", "no", "--daemonize", "no"},
      dir_ / "redis.log");
  for (size_t n = 0; n < kNodes.size(); ++n) {
    // Each node lists the other two: n1 gets the route addresses of n2 and n3 on port 6222.
    // Clients use 4222 and the health check 8222.
    std::string routes;
    for (size_t m = 0; m < kNodes.size(); ++m)
      if (m != n) routes += (routes.empty() ? "" : ",") + ("nats://" + hosts_.Ip(kNodes[m]) + ":6222");
    const std::string ip = hosts_.Ip(kNodes[n]);
    // Each node needs a JetStream directory of its own, as two servers cannot share one.
    std::filesystem::create_directories(dir_.Path() / kNodes[n]);
    nodes_.push_back(std::make_unique<HostProcess>(
        hosts_, kNodes[n],
        std::vector<std::string>{nats, "-a", ip, "-p", "4222", "-m", "8222", "-js", "-sd", dir_ / kNodes[n],
                                 "--server_name", kNodes[n], "--cluster_name", "vorl", "--cluster",
                                 "nats://" + ip + ":6222", "--routes", routes},
        dir_ / (kNodes[n] + ".log")));
  }
  // Comes before the probes and the clients below, so that they run from `cl`; the destructor's
  // Leave is the counterpart.
  hosts_.Enter("cl");
  // All three must answer in the same pass; a node that was healthy earlier is asked again.
  auto healthy = [&] {
    for (const auto& n : kNodes)
      if (!HttpOk(hosts_.Ip(n), 8222, "/healthz")) return false;
    return true;
  };
  if (!WaitFor(healthy, 60s)) throw std::runtime_error("the cluster's JetStream did not become healthy\n" + LogTails(2000));
  if (!WaitFor([&] { return TcpReachable(db_ip, 27017, 500) && TcpReachable(db_ip, 6379, 500); }, 30s))
    throw std::runtime_error("FerretDB or Redis did not listen\n" + LogTails(2000));
  store_ = std::make_unique<Store>("mongodb://" + db_ip + ":27017/?connectTimeoutMS=3000");
  js_ = std::make_unique<JsClient>(Urls());

  // MongoDB operations give up after 2 s: a store cut fails the events in
  // hand instead of holding them until the link heals.
  WriteFile(dir_ / "configer.yaml", "tree-mongo: \"mongodb://" + db_ip + ":27017/" + kCentral +
                                        "?connectTimeoutMS=2000&serverSelectionTimeoutMS=2000&socketTimeoutMS=2000\"\nredis: \"" + db_ip +
                                        ":6379#0\"\n");
  configer_ = std::make_unique<HostProcess>(hosts_, "db", std::vector<std::string>{VORL_CONFIGER, Urls(),
                                                                                   dir_ / "configer.yaml"},
                                            dir_ / "configer.log");
  if (!WaitFor([&] { return configer_->Log().find("nats bus Connected") != std::string::npos; }, 20s))
    throw std::runtime_error("the configuration responder did not connect\n" + LogTails(2000));
  // An instance asks for its configuration once, through whichever node it
  // reaches: the responder's interest must have reached every node first.
  auto answeredVia = [&](const std::string& node) {
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, ("nats://" + hosts_.Ip(node) + ":4222").c_str()) != NATS_OK) return false;
    natsMsg* reply = nullptr;
    // Any reply counts, whatever it says: the point is that a request entering at this node gets
    // an answer within 500 ms.
    const bool ok = natsConnection_RequestString(&reply, nc, "request.configer.dev", "redis", 500) == NATS_OK;
    natsMsg_Destroy(reply);
    natsConnection_Destroy(nc);
    return ok;
  };
  for (const auto& n : kNodes)
    if (!WaitFor([&] { return answeredVia(n); }, 20s))
      throw std::runtime_error("the configuration responder is not reached through " + n + "\n" + LogTails(2000));

  for (size_t i = 0; i < kInstances.size(); ++i) {
    const auto home = dir_.Path() / kInstances[i];
    std::filesystem::create_directories(home / "static");
    // The instances share the stream and the queue name but have their own home and log. Three
    // replicas match the three nodes, so the stream keeps a majority of two while one node is
    // away.
    WriteFile(home / "app.yaml", "Name: vorl\nPort: 8080\nJwt:\n  Key: partition-test-key\nLog:\n  FileName: " +
                                     (home / "vorl.log").string() + "\nNats:\n  Url: " + Urls() +
                                     "\n  MaxReconnect: -1\n  ReconnDelaySecond: 1\n  Stream: " + kStream +
                                     "\n  Queue: " + kConsumer + "\n  AckWaitSecond: " +
                                     std::to_string(ack_wait_.count()) + "\n  StreamReplicas: 3\n");
    instances_.push_back(std::make_unique<HostProcess>(
        hosts_, kInstances[i], std::vector<std::string>{VORL_BIN, "-conf", (home / "app.yaml").string()},
        (home / "out.log").string(), home.string()));
    // The first one makes the stream; the others find it.
    if (i == 0 || i + 1 == kInstances.size()) {
      for (size_t k = 0; k <= i; ++k) {
        auto watching = [&] { return instances_[k]->Log().find("Watching Stream succ=>") != std::string::npos; };
        if (!WaitFor(watching, 60s))
          throw std::runtime_error(kInstances[k] + " did not start watching the stream\n" + LogTails(3000));
      }
    }
  }
}

PartitionCluster::~PartitionCluster() {
  // A stopped process does not handle an ordinary termination signal until it is continued, so
  // everything is woken before it is shut down.
  for (auto& p : instances_) p->Signal(SIGCONT);
  for (auto& p : nodes_) p->Signal(SIGCONT);
  // Clients go before the servers they use: instances, responder and the test's own clients first,
  // then the nodes, Redis and the store.
  instances_.clear();
  configer_.reset();
  js_.reset();
  store_.reset();
  nodes_.clear();
  redis_.reset();
  mongo_.reset();
  hosts_.Leave();
}

std::string PartitionCluster::Urls() const {
  std::string urls;
  for (const auto& n : kNodes) urls += (urls.empty() ? "" : ",") + ("nats://" + hosts_.Ip(n) + ":4222");
  return urls;
}

void PartitionCluster::Apply(const Fault& f) {
  // Both indexes are looked up whatever the kind, so both must be 0..2; `at` throws otherwise.
  // Apply starts the fault and returns: its gap and duration are left to the caller.
  const std::string node = kNodes.at(f.node), instance = kInstances.at(f.instance);
  switch (f.kind) {
    case FaultKind::kIsolateNode: {
      std::vector<std::string> rest;
      for (const auto& h : kAllHosts)
        if (h != node) rest.push_back(h);
      hosts_.Cut({node}, rest);
      break;
    }
    // Only the links to the nodes are cut, so the instance can still reach the store.
    case FaultKind::kIsolateInstance: hosts_.Cut({instance}, kNodes); break;
    case FaultKind::kCutStore: hosts_.Cut({instance}, {"db"}); break;
    case FaultKind::kSplit: {
      // For node 1 and instance 0 this separates n2 and s1 from cl, n1, n3, s2 and s3. `db` is in
      // neither group, so the cut leaves the links to it alone.
      std::vector<std::string> majority{"cl"};
      for (const auto& n : kNodes)
        if (n != node) majority.push_back(n);
      for (const auto& s : kInstances)
        if (s != instance) majority.push_back(s);
      hosts_.Cut({node, instance}, majority);
      break;
    }
    case FaultKind::kKillInstance: instances_.at(f.instance)->Kill(); break;
    // A stopped process keeps its memory and its open connections but answers nothing, so its
    // peers notice only by timeouts.
    case FaultKind::kPauseInstance: instances_.at(f.instance)->Signal(SIGSTOP); break;
    case FaultKind::kKillNode: nodes_.at(f.node)->Kill(); break;
    case FaultKind::kPauseNode: nodes_.at(f.node)->Signal(SIGSTOP); break;
  }
}

// Needs the fault that was given to Apply, as a killed process has to be started and a stopped one
// continued. The network kinds all end in hosts_.HealAll(), which is not told which cut to undo,
// so cuts that overlap are not ended one by one.
void PartitionCluster::Heal(const Fault& f) {
  switch (f.kind) {
    case FaultKind::kKillInstance: instances_.at(f.instance)->Start(); break;
    case FaultKind::kPauseInstance: instances_.at(f.instance)->Signal(SIGCONT); break;
    case FaultKind::kKillNode: nodes_.at(f.node)->Start(); break;
    case FaultKind::kPauseNode: nodes_.at(f.node)->Signal(SIGCONT); break;
    default: hosts_.HealAll(); break;
  }
}

// Mends links and wakes stopped processes whichever fault was applied. It starts nothing, so a
// killed process still needs Heal.
void PartitionCluster::HealAll() {
  hosts_.HealAll();
  for (auto& p : nodes_) p->Signal(SIGCONT);
  for (auto& p : instances_) p->Signal(SIGCONT);
}

std::string PartitionCluster::LogTails(size_t bytes) const {
  std::string out;
  auto add = [&](const std::string& title, const HostProcess* p) {
    // The constructor calls this for its error messages while some processes do not exist yet,
    // hence the null check; the vectors give just those started so far.
    if (p) out += "---- " + title + " (" + p->LogPath() + ")\n" + Tail(p->Log(), bytes) + "\n";
  };
  for (size_t n = 0; n < nodes_.size(); ++n) add(kNodes[n], nodes_[n].get());
  add("ferretdb", mongo_.get());
  add("configer", configer_.get());
  for (size_t i = 0; i < instances_.size(); ++i) add(kInstances[i], instances_[i].get());
  return out;
}
