/*
 * Gives the cluster tests their NATS nodes, a MongoDB library to count and a way to send events.
 * ClusterStack starts the cluster and reads the addresses the script wrote down. CountedLibrary
 * registers its definitions in the central database on construction, then adds items, counts them
 * and reads snapshots in a database of its own. JsPublisher puts the EventJson payloads into a
 * stream and inspects its consumers. PerDef, NewestCount and Redeliveries reduce what was read to
 * numbers a test can compare. Setup and MongoDB failures throw, while the publisher's later calls
 * report theirs in the return value.
 */
#include "tests/e2e/cluster/cluster_fixture.h"

#include "comm/nats.h"

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <utility>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Scoped collection handle: the destructor releases it on every path, also when the caller throws.
// It takes no share in the client, so the client must outlive it.
struct Coll {
  Coll(const std::shared_ptr<mongoc_client_t>& c, const std::string& db, const std::string& name)
      : raw(mongoc_client_get_collection(c.get(), db.c_str(), name.c_str())) {}
  ~Coll() { mongoc_collection_destroy(raw); }
  mongoc_collection_t* raw;
};

// The driver needs mongoc_init once per process before other use, hence the once_flag.
// mongoc_client_new returns null for a URI it cannot parse and does not connect yet, so an
// unreachable server shows up at the first operation instead.
std::shared_ptr<mongoc_client_t> NewClient(const std::string& uri) {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
  std::shared_ptr<mongoc_client_t> c(mongoc_client_new(uri.c_str()), &mongoc_client_destroy);
  if (!c) throw std::runtime_error("bad MongoDB URI " + uri);
  return c;
}

}  // namespace

// Without `cluster`, vars_ stays empty and NodeUrl and Urls return empty strings. A failed start
// is recorded as a test failure and also thrown, so no test goes on with half a cluster.
ClusterStack::ClusterStack(bool cluster) {
  if (!cluster) return;
  if (stack_.Run("start-cluster") != 0) {
    ADD_FAILURE() << "scripts/stack start-cluster failed in " << stack_.Dir();
    throw std::runtime_error("cluster start failed");
  }
  std::ifstream env(stack_.Dir() + "/env");
  for (std::string line; std::getline(env, line);) {
    // The env file is shell syntax. "export A=b=c" loses its first 7 characters and splits at the
    // first '=', giving A with the value "b=c"; a line without '=' is skipped.
    if (line.starts_with("export ")) line.erase(0, 7);
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

ClusterStack::~ClusterStack() = default;

std::string ClusterStack::NodeUrl(int node) const {
  auto it = vars_.find("VORL_CLUSTER_PORT" + std::to_string(node));
  return it == vars_.end() ? "" : "nats://127.0.0.1:" + it->second;
}

std::string ClusterStack::Urls() const {
  auto it = vars_.find("VORL_CLUSTER_URLS");
  return it == vars_.end() ? "" : it->second;
}

CountedLibrary::CountedLibrary(const PrivateStack& stack, const std::string& central, int defs)
    : CountedLibrary(stack, central, defs, UniqueName("cluster_lib")) {}

// The ObjectId is made here instead of by the server, so that id_ is known without reading the
// document back. Its hex form is 24 digits, plus one byte for the terminator.
CountedLibrary::CountedLibrary(const PrivateStack& stack, const std::string& central, int defs, std::string name)
    : name_(std::move(name)), client_(NewClient(stack.MongoUri())) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  id_ = hex;
  bson_t doc, assets;
  bson_init(&doc);
  BSON_APPEND_OID(&doc, "_id", &oid);
  BSON_APPEND_UTF8(&doc, "name", name_.c_str());
  // BSON arrays are documents with the keys "0", "1" and so on. Each nested document must be ended
  // before its parent is appended to again, so `def` closes inside the loop and `assets` before
  // the insert.
  BSON_APPEND_ARRAY_BEGIN(&doc, "assets", &assets);
  for (int k = 0; k < defs; ++k) {
    bson_t def;
    std::string key = std::to_string(k), coll = "c" + key;
    BSON_APPEND_DOCUMENT_BEGIN(&assets, key.c_str(), &def);
    BSON_APPEND_UTF8(&def, "id", Def(k).c_str());
    BSON_APPEND_INT32(&def, "type", 10);
    BSON_APPEND_UTF8(&def, "collection", coll.c_str());
    bson_append_document_end(&assets, &def);
  }
  bson_append_array_end(&doc, &assets);
  Coll c(client_, central, "database");
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(c.raw, &doc, nullptr, nullptr, &error);
  bson_destroy(&doc);
  if (!ok) throw std::runtime_error(std::string("seeding the library: ") + error.message);
}

// The item has no _id, so the driver generates one; repeated calls with the same k add separate
// documents and each raises RealCount(k) by one.
void CountedLibrary::AddItem(int k) {
  Coll c(client_, name_, "c" + std::to_string(k));
  bson_t* item = BCON_NEW("k", BCON_INT32(k));
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(c.raw, item, nullptr, nullptr, &error);
  bson_destroy(item);
  if (!ok) throw std::runtime_error(std::string("adding an item: ") + error.message);
}

int64_t CountedLibrary::RealCount(int k) {
  Coll c(client_, name_, "c" + std::to_string(k));
  bson_t filter = BSON_INITIALIZER;
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(c.raw, &filter, nullptr, nullptr, nullptr, &error);
  if (n < 0) throw std::runtime_error(std::string("counting: ") + error.message);
  return n;
}

// A field that is absent or of another type keeps its default. While RefuseSnapshotsOf is in force
// its placeholder is returned too, with count 0 and millis 0.
std::vector<Snapshot> CountedLibrary::Snapshots() {
  Coll c(client_, name_, "assetcount");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.raw, &filter, nullptr, nullptr);
  std::vector<Snapshot> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    Snapshot s;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "defId") && BSON_ITER_HOLDS_UTF8(&it)) s.def = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "count") && BSON_ITER_HOLDS_NUMBER(&it)) s.count = bson_iter_as_int64(&it);
    if (bson_iter_init_find(&it, doc, "createTime") && BSON_ITER_HOLDS_DATE_TIME(&it))
      s.millis = bson_iter_date_time(&it);
    out.push_back(s);
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on an error, so only this check tells a
  // complete list from a broken one. It must come before the cursor is destroyed.
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  if (failed) throw std::runtime_error(std::string("reading assetcount: ") + error.message);
  return out;
}

// Building a unique index fails if two documents already share a defId, so refuse before d<k> has
// a snapshot and while other definitions have at most one. The index covers the whole collection:
// until it is lifted, any other definition gets at most one snapshot in as well.
void CountedLibrary::RefuseSnapshotsOf(int k, bool refuse) {
  Coll c(client_, name_, "assetcount");
  bson_error_t error;
  bson_t* placeholder = BCON_NEW("defId", BCON_UTF8(Def(k).c_str()), "placeholder", BCON_BOOL(true));
  bool ok = true;
  if (refuse) {
    ok = mongoc_collection_insert_one(c.raw, placeholder, nullptr, nullptr, &error);
    if (ok) {
      bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8("assetcount"), "indexes", "[", "{", "key", "{", "defId",
                             BCON_INT32(1), "}", "name", BCON_UTF8("refuse_defId"), "unique", BCON_BOOL(true), "}",
                             "]");
      ok = mongoc_collection_write_command_with_opts(c.raw, cmd, nullptr, nullptr, &error);
      bson_destroy(cmd);
    }
  } else {
    bson_t* cmd = BCON_NEW("dropIndexes", BCON_UTF8("assetcount"), "index", BCON_UTF8("refuse_defId"));
    ok = mongoc_collection_write_command_with_opts(c.raw, cmd, nullptr, nullptr, &error);
    bson_destroy(cmd);
    // Matches on the marker field, not on defId, so real snapshots of the definition stay.
    bson_t* filter = BCON_NEW("placeholder", BCON_BOOL(true));
    if (ok) ok = mongoc_collection_delete_many(c.raw, filter, nullptr, nullptr, &error);
    bson_destroy(filter);
  }
  bson_destroy(placeholder);
  if (!ok) throw std::runtime_error(std::string(refuse ? "refusing" : "allowing") + " snapshots: " + error.message);
}

// A definition without snapshots has no entry, not a zero.
std::map<std::string, size_t> PerDef(const std::vector<Snapshot>& snapshots) {
  std::map<std::string, size_t> n;
  for (const auto& s : snapshots) ++n[s.def];
  return n;
}

// With (millis, count) pairs (90, 20), (100, 5) and (100, 8) the result is 8: the later time wins
// over the larger count, and the tie goes to the larger.
int64_t NewestCount(const std::vector<Snapshot>& snapshots, const std::string& def) {
  int64_t millis = -1, count = -1;
  for (const auto& s : snapshots) {
    if (s.def != def) continue;
    if (s.millis > millis || (s.millis == millis && s.count > count)) millis = s.millis, count = s.count;
  }
  return count;
}

// The values are inserted without escaping, so they must hold no quotes or backslashes.
std::string EventJson(const std::string& def, const std::string& db_id) {
  return R"({"DefId":")" + def + R"(","DbId":")" + db_id + R"(","Api":"cluster"})";
}

// Each step runs only if the one before succeeded, and the first error is the one thrown.
// Reconnecting is unlimited, every 100 ms, so the connection outlasts nodes that tests stop. The
// connection keeps its own copy of the options, which can go right after connecting.
JsPublisher::JsPublisher(const std::string& urls) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = comm::SetServerUrls(opts, urls);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
  if (s != NATS_OK) throw std::runtime_error(std::string("publisher: ") + natsStatus_GetText(s));
}

JsPublisher::~JsPublisher() {
  if (js_) jsCtx_Destroy(js_);
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

// Each retry carries the same message id, so an event that was stored but whose acknowledgement
// got lost is not stored twice within the stream's duplicate window. False means no
// acknowledgement came; the event may still be in the stream.
bool JsPublisher::Publish(const std::string& subject, const std::string& data, const std::string& id,
                          std::chrono::milliseconds patience) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = id.c_str();
  po.MaxWait = 2000;
  // The deadline is checked only before an attempt, and one attempt may wait 2000 ms, so the call
  // can overrun `patience` by about two seconds.
  for (auto deadline = Clock::now() + patience; Clock::now() < deadline;) {
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(), static_cast<int>(data.size()), &po, nullptr);
    if (ack) jsPubAck_Destroy(ack);
    if (s == NATS_OK) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int64_t JsPublisher::Deliveries(const std::string& stream, const std::string& consumer) {
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js_, stream.c_str(), consumer.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  const auto delivered = static_cast<int64_t>(ci->Delivered.Consumer);
  jsConsumerInfo_Destroy(ci);
  return delivered;
}

bool JsPublisher::DeleteConsumer(const std::string& stream, const std::string& consumer) {
  return js_DeleteConsumer(js_, stream.c_str(), consumer.c_str(), nullptr, nullptr) == NATS_OK;
}

bool JsPublisher::DeleteStream(const std::string& stream) {
  return js_DeleteStream(js_, stream.c_str(), nullptr, nullptr) == NATS_OK;
}

// Any error reads as false, including a server that does not answer, not just a missing consumer.
bool JsPublisher::HasConsumer(const std::string& stream, const std::string& consumer) {
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js_, stream.c_str(), consumer.c_str(), nullptr, nullptr) != NATS_OK) return false;
  jsConsumerInfo_Destroy(ci);
  return true;
}

// `raw` borrows the strings of `subjects`, which stay alive until the call returns.
bool JsPublisher::AddStream(const std::string& stream, const std::vector<std::string>& subjects) {
  std::vector<const char*> raw;
  for (const auto& subject : subjects) raw.push_back(subject.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  cfg.Subjects = raw.data();
  cfg.SubjectsLen = static_cast<int>(raw.size());
  cfg.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, nullptr);
  if (si) jsStreamInfo_Destroy(si);
  return s == NATS_OK;
}

std::optional<JsPublisher::ConsumerSettings> JsPublisher::Consumer(const std::string& stream,
                                                                  const std::string& consumer) {
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js_, stream.c_str(), consumer.c_str(), nullptr, nullptr) != NATS_OK) return std::nullopt;
  ConsumerSettings out;
  if (ci->Config->FilterSubject) out.filter = ci->Config->FilterSubject;
  out.ack_wait_ns = ci->Config->AckWait;
  out.max_ack_pending = ci->Config->MaxAckPending;
  // Only a push consumer has a deliver subject, so none or an empty one means pull.
  out.pull = ci->Config->DeliverSubject == nullptr || *ci->Config->DeliverSubject == '\0';
  jsConsumerInfo_Destroy(ci);
  return out;
}

// Counts printed lines, not messages: one message printed with NumDelivered 1, 2 and 3 adds 2.
size_t Redeliveries(const std::string& out) {
  static const std::regex line(R"(meta NumDelivered (\d+) )");
  size_t n = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    if (std::stoll((*it)[1]) > 1) ++n;
  return n;
}
