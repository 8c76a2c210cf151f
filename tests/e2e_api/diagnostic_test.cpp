// The diagnostic routes: what they answer and what they publish on NATS.

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_api/service_fixture.h"

namespace {

using namespace std::chrono_literals;

// Both ids have to equal the ones the service puts into the event of /stat/test/tim: the first
// test compares them with the published text, the second stores a library under them so that the
// event finds it.
const std::string kTimDb = "628b4ae8633d10f8e3658557";
const std::string kTimDef = "628c9b9f8790e88745f65903";

// A plain subscription of its own on the service's NATS.
class Subscriber {
 public:
  // The flush waits for the server's reply, so the subscription is registered there before the
  // caller sends a request whose event travels over another connection.
  Subscriber(const std::string& url, const std::string& subject) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) != NATS_OK || natsConnection_Flush(nc_) != NATS_OK)
      throw std::runtime_error("cannot subscribe " + subject + " on " + url);
  }
  // The subscription goes first because it belongs to the connection.
  ~Subscriber() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // Blocks for up to timeout_ms; a timeout and any other NATS error both come back as nullopt.
  std::optional<std::string> Next(int timeout_ms) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_, timeout_ms) != NATS_OK) return std::nullopt;
    // The data pointer belongs to the message, so the bytes are copied out before the destroy, by
    // length and not up to a NUL.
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
  // Subscribed before the first request, since core NATS does not replay earlier messages to a new
  // subscriber.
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
  // Five requests give three events: print adds none, so sb, tim, sb leave empty, tim, empty.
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
    // The address is padded to 15 columns: six spaces before the nine characters of 127.0.0.1.
    EXPECT_TRUE(svc.Proc().WaitForOut("      127.0.0.1=> /stat/test/" + route + "\n")) << svc.Proc().Out();
  }
}

// The service consumes the event of /test/tim itself and stores a snapshot
// when that library and definition exist.
TEST(DiagnosticRoutes, TimEventIsCountedByTheService) {
  VorlService svc;
  model::Database library;
  library.Id = comm::ObjectId::FromHex(kTimDb);
  library.Name = svc.LibraryDb();
  library.Assets = {{Definition(kTimDef, "tim", 10, "tim_assets")}};
  // These three documents are the count expected at the end.
  svc.Mongo().AddDocs(library.Name, "tim_assets", 3);
  svc.Mongo().AddLibrary(library);

  ASSERT_EQ(svc.Get("/stat/test/tim").status, 200);
  std::string body = HistoryBody(kTimDb, 1, "2000-01-01 00:00:00", "2100-01-01 00:00:00");
  boost::json::value types;
  // The snapshot may be stored after the route has answered, so the history is polled: 200 rounds
  // with 50 ms pauses, about 10 s. Until then the envelope already says 200, with an empty types
  // list.
  for (int i = 0; i < 200; ++i) {
    boost::json::object env = Envelope(svc.Get("/stat/asset/info", body));
    ASSERT_EQ(env["errorNo"], 200) << env;
    types = env["result"].at("types");
    if (!types.as_array().empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  // Also fails when the polling ran out, before the element access below.
  ASSERT_EQ(types.as_array().size(), 1u) << types;
  const auto& series = types.as_array()[0].as_object();
  EXPECT_EQ(series.at("defName"), "tim");
  EXPECT_EQ(series.at("defType"), 10);
  // One event leaves one snapshot, hence a single point in the series.
  ASSERT_EQ(series.at("times").as_array().size(), 1u) << series;
  EXPECT_EQ(series.at("times").as_array()[0].at("count"), 3);
}

}  // namespace
