// The diagnostic routes: what they answer and what they publish on NATS.

#include <mongoc/mongoc.h>
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/api/service_fixture.h"

namespace {

using namespace std::chrono_literals;

// The tests call the diagnostic routes of a running service and check the HTTP replies, the
// messages on NATS and, for the tim route, the snapshot the service stores from its own event. The
// two ids are those the tim event carries, so the second test gives its library and definition the
// same ids. Subscriber reads the messages from outside the service, and IndexNames reads the
// indexes from MongoDB directly.
const std::string kTimDb = "628b4ae8633d10f8e3658557";
const std::string kTimDef = "628c9b9f8790e88745f65903";

// A plain subscription of its own on the service's NATS.
class Subscriber {
 public:
  // The flush waits for the server's reply, so the subscription is in place when the constructor
  // returns and a publish made right after it is not missed.
  Subscriber(const std::string& url, const std::string& subject) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) != NATS_OK || natsConnection_Flush(nc_) != NATS_OK)
      throw std::runtime_error("cannot subscribe " + subject + " on " + url);
  }
  ~Subscriber() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // Gives nothing on a timeout or any other failure. The data pointer belongs to the message, so
  // the bytes are copied, by length, before the message is destroyed.
  std::optional<std::string> Next(int timeout_ms) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_, timeout_ms) != NATS_OK) return std::nullopt;
    std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return data;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

TEST(DiagnosticRoutes, AnswerEmptyAndPublishTheirEvents) {
  VorlService svc;
  // Subscribed before the first request, since NATS does not keep a plain message for subscribers
  // that come later.
  Subscriber added(svc.NatsUrl(), "asset.added");

  // Each request's publish goes out before its answer, so the messages come
  // in request order: whatever print published would show between them.
  for (const std::string route : {"print", "sb", "tim", "print", "sb"}) {
    SCOPED_TRACE(route);
    HttpReply r = svc.Get("/stat/test/" + route);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Has("content-type"));
    EXPECT_EQ(r.Header("content-length"), "0");
  }
  const std::string kEmptyEvent = R"({"DefId":"","DbId":"","Api":""})";
  const std::string kTimEvent = R"({"DefId":")" + kTimDef + R"(","DbId":")" + kTimDb + R"(","Api":"upload"})";
  std::vector<std::string> got;
  // Five requests give three messages: sb, tim, sb. Had the first print published, its message
  // would sit at place 0 and shift the rest.
  for (int i = 0; i < 3; ++i) {
    auto msg = added.Next(5000);
    ASSERT_TRUE(msg) << "only " << got.size() << " messages";
    got.push_back(*msg);
  }
  EXPECT_EQ(got, (std::vector<std::string>{kEmptyEvent, kTimEvent, kEmptyEvent}));

  for (const std::string route : {"print", "sb", "tim"}) {
    SCOPED_TRACE(route);
    HttpReply r = HttpDo(svc.Port(), "POST", "/stat/test/" + route);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  for (const std::string route : {"print", "sb", "tim"}) {
    // The output comes from another process and may lag behind the reply, hence the wait. The
    // address is right-aligned to 15 characters: six spaces and the nine of 127.0.0.1.
    EXPECT_TRUE(svc.Proc().WaitForOut("      127.0.0.1=> /stat/test/" + route + "\n")) << svc.Proc().Out();
  }
}

// The index names of the collection as the server lists them.
std::set<std::string> IndexNames(const std::string& db, const std::string& collection) {
  mongoc_client_t* client = mongoc_client_new(StackMongoUri().c_str());
  if (!client) throw std::runtime_error("no MongoDB client");
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), collection.c_str());
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll, nullptr);
  std::set<std::string> names;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    // The text points into the cursor's current document, which the next step of the cursor
    // invalidates; the set keeps a copy.
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) names.insert(bson_iter_utf8(&it, nullptr));
  }
  bson_error_t error;
  // The loop ends the same way on the last index and on an error, so the cursor is asked which it
  // was, before it is destroyed. The throw waits until everything is released.
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  if (failed) throw std::runtime_error(std::string("listIndexes: ") + error.message);
  return names;
}

// The service consumes the event of /test/tim itself and stores a snapshot
// when that library and definition exist; the snapshot collection then has
// the createTime index unless the setting turns it off.
TEST(DiagnosticRoutes, TimEventIsCountedByTheService) {
  struct Case {
    const char* name;
    std::string yaml;
    bool index;
  };
  const Case cases[] = {
      {"setting absent", "", true},
      {"turned off", "Mongo:\n  CreateTimeIndex: 0\n", false},
      {"turned on", "Mongo:\n  CreateTimeIndex: 1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorlService svc(ServiceOptions{.extra_yaml = c.yaml});
    model::Database library;
    // The id must equal the one in the event, and the library must be stored before the request,
    // or the service finds nothing to count.
    library.Id = comm::ObjectId::FromHex(kTimDb);
    library.Name = svc.LibraryDb();
    library.Assets = {{Definition(kTimDef, "tim", 10, "tim_assets")}};
    svc.Mongo().AddDocs(library.Name, "tim_assets", 3);
    svc.Mongo().AddLibrary(library);

    ASSERT_EQ(svc.Get("/stat/test/tim").status, 200);
    std::string body = HistoryBody(kTimDb, 1, "2000-01-01 00:00:00", "2100-01-01 00:00:00");
    boost::json::value types;
    // The snapshot is stored apart from the request that caused it, so the history is polled: 200
    // tries with 50 ms between them, about 10 seconds. An empty list means not yet; an error reply
    // fails at once.
    for (int i = 0; i < 200; ++i) {
      boost::json::object env = Envelope(svc.Get("/stat/asset/info", body));
      ASSERT_EQ(env["errorNo"], 200) << env;
      types = env["result"].at("types");
      if (!types.as_array().empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(types.as_array().size(), 1u) << types;
    const auto& series = types.as_array()[0].as_object();
    EXPECT_EQ(series.at("defName"), "tim");
    EXPECT_EQ(series.at("defType"), 10);
    ASSERT_EQ(series.at("times").as_array().size(), 1u) << series;
    EXPECT_EQ(series.at("times").as_array()[0].at("count"), 3);

    // MongoDB makes _id_ itself, and createTime_1 is its default name for an ascending index on
    // createTime. Comparing whole sets also catches an unexpected extra index.
    std::set<std::string> want = {"_id_"};
    if (c.index) want.insert("createTime_1");
    EXPECT_EQ(IndexNames(library.Name, "assetcount"), want);
  }
}

}  // namespace
