// The orderly stop of the running service on SIGTERM: the answer in flight
// arrives whole, the listening socket is closed at once, /readyz says
// "stopping", idle connections are closed, and the asset events in hand are
// stored (and, on the durable intake, acknowledged) before the exit.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <nats/nats.h>
#include <signal.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "tests/e2e/fault/fault_fixture.h"

namespace {

using namespace std::chrono_literals;

// `n` snapshots of definition `def` one second apart, straight into the
// library's "assetcount".
void SeedSnapshots(const PrivateStack& stack, const Library& lib, const std::string& def, int n) {
  mongoc_client_t* client = mongoc_client_new(stack.MongoUri().c_str());
  ASSERT_NE(client, nullptr);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, lib.name.c_str(), "assetcount");
  const int64_t start_ms = 1'600'000'000'000;
  bool ok = true;
  bson_error_t error;
  for (int at = 0; ok && at < n; at += 1000) {
    bson_t* docs[1000];
    size_t count = 0;
    for (int i = at; i < std::min(n, at + 1000); ++i) {
      docs[count++] = BCON_NEW("defId", BCON_UTF8(def.c_str()), "count", BCON_INT32(i + 1), "createTime",
                               BCON_DATE_TIME(start_ms + int64_t{i} * 1000));
    }
    ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), count, nullptr, nullptr, &error);
    for (size_t i = 0; i < count; ++i) bson_destroy(docs[i]);
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  ASSERT_TRUE(ok) << error.message;
}

// A history envelope without the request's own duration ("time").
boost::json::value WithoutTime(const std::string& body) {
  boost::json::value v = boost::json::parse(body);
  if (auto* result = v.as_object().if_contains("result"); result && result->is_object()) result->as_object().erase("time");
  return v;
}

std::string HttpSettings(int drain_second) {
  return "Http:\n  DrainSecond: " + std::to_string(drain_second) + "\n";
}

// A slow history request is in flight when SIGTERM comes. Around it: a
// connection that is idle after an answer, one that has sent half of a
// /readyz request, and new connections made after the signal. The drain is
// lengthened so that the slow answer has the time it needs on a busy machine.
TEST(OrderlyStop, AnswerInFlightWholeListenerClosedReadinessStopping) {
  PrivateStack stack;
  const std::string default_db = UniqueName("stop_http");
  Library lib = SeedLibrary(stack, default_db, {"def0"}, "items", 2);
  SeedSnapshots(stack, lib, "def0", 6000);
  ServiceProcess service(stack, {.db_name = default_db, .extra_yaml = HttpSettings(20)});
  const int port = service.Port();

  // The window's answer without a signal, for its length and its time.
  auto begun = Clock::now();
  HttpReply unsignalled = HttpGet(port, InfoTarget(service.Name()), InfoBody(lib.id), 30s);
  auto took = Clock::now() - begun;
  ASSERT_EQ(unsignalled.status, 200) << unsignalled.error;
  ChunkedBody whole = Dechunk(unsignalled.body);
  ASSERT_TRUE(whole.ended);
  ASSERT_EQ(EnvelopeErrorNo(whole.body), 200);

  RawClient idle(port);
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle.WaitReceived("\"ok\"", 10s)) << idle.Received();
  EXPECT_FALSE(idle.WaitClosed(300ms));
  ASSERT_EQ(idle.ReceivedStatus(), 200) << idle.Received();
  RawClient half(port);
  ASSERT_TRUE(half.Send("GET /readyz HTTP/1.1\r\n"));

  HttpReply slow;
  Clock::time_point answered;
  std::thread request([&] {
    slow = HttpGet(port, InfoTarget(service.Name()), InfoBody(lib.id), 30s);
    answered = Clock::now();
  });
  // Well inside the request, whose answer took `took` before.
  std::this_thread::sleep_for(std::min<Clock::duration>(took / 4, 200ms));
  auto signalled = Clock::now();
  service.Signal(SIGTERM);

  EXPECT_TRUE(idle.WaitClosed(1s)) << "an idle keep-alive connection stayed open";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(service.Running());
  EXPECT_FALSE(TcpReachable("127.0.0.1", port, 500)) << "a new connection was taken after the signal";
  ASSERT_TRUE(half.Send("Host: a\r\n\r\n"));
  EXPECT_TRUE(half.WaitClosed(5s));
  EXPECT_EQ(half.ReceivedStatus(), 503) << half.Received();
  auto [head, body] = SplitHead(half.Received());
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_NE(body.find(R"("status":"stopping")"), std::string::npos) << body;

  request.join();
  std::optional<int> status = service.Wait(30s);
  auto exited = Clock::now();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  ASSERT_EQ(slow.status, 200) << slow.error;
  EXPECT_GT(answered, signalled) << "the request ended before the signal; the window is too small for this machine";
  EXPECT_LT(answered, exited);
  ChunkedBody after = Dechunk(slow.body);
  EXPECT_TRUE(after.ended && after.framed);
  EXPECT_TRUE(WithoutTime(after.body) == WithoutTime(whole.body)) << "the answer differs from the one without a signal";
  EXPECT_EQ(UnexpectedErrors(service.Err().Text()), "");
}

struct IntakeCase {
  const char* name;
  std::string nats_settings;
};

// A burst of events is published and flushed, so that the server has
// handed every one of them to the service, and SIGTERM follows at once,
// while most of them wait in the service's queue: each has its snapshot.
TEST(OrderlyStop, EventsDeliveredBeforeTheDrainAreStored) {
  const IntakeCase cases[] = {
      {"plain intake", ""},
      {"shared intake", "  Queue: " + UniqueName("stop_q") + "\n"},
  };
  PrivateStack stack;
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string default_db = UniqueName("stop_events");
    const std::vector<std::string> defs = {"d0", "d1", "d2", "d3"};
    Library lib = SeedLibrary(stack, default_db, defs, "items", 2);
    ServiceProcess service(stack,
                           {.db_name = default_db, .nats_settings = c.nats_settings, .extra_yaml = HttpSettings(30)});
    const int kEvents = 400;
    EventPublisher publisher(stack.NatsUrl());
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(publisher.Publish("asset.added", defs[i % defs.size()], lib.id), NATS_OK);
    ASSERT_EQ(publisher.Flush(5s), NATS_OK);
    service.Signal(SIGTERM);
    size_t at_signal = SnapshotDefIds(stack, lib).size();

    std::optional<int> status = service.Wait(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_LT(at_signal, static_cast<size_t>(kEvents)) << "every event was stored before the signal";
    std::map<std::string, int> stored;
    for (const std::string& def : SnapshotDefIds(stack, lib)) ++stored[def];
    for (const std::string& def : defs) EXPECT_EQ(stored[def], kEvents / static_cast<int>(defs.size())) << def;
  }
}

// What the durable consumer still holds for the stream `stream`: messages
// in the stream (acknowledged ones are gone from a work queue).
uint64_t StreamMessages(const std::string& url, const std::string& stream) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  uint64_t msgs = UINT64_MAX;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    msgs = si->State.Msgs;
  }
  if (si) jsStreamInfo_Destroy(si);
  if (js) jsCtx_Destroy(js);
  if (nc) natsConnection_Destroy(nc);
  return msgs;
}

// SIGTERM while the durable intake works through a backlog: the stream
// keeps exactly the events that were not stored, and a second instance
// stores those, so that every event has one snapshot.
TEST(OrderlyStop, DurableIntakeAcknowledgesWhatItStored) {
  PrivateStack stack;
  const std::string default_db = UniqueName("stop_durable");
  const std::vector<std::string> defs = {"d0", "d1", "d2", "d3", "d4"};
  Library lib = SeedLibrary(stack, default_db, defs, "items", 2);
  const std::string stream = UniqueName("STOP");
  const std::string settings = "  Stream: " + stream + "\n  AckWaitSecond: 2\n";
  // Large enough that the intake, which takes a backlog in batches, is still at
  // it when the signal comes.
  const int kEvents = 5000;
  {
    ServiceProcess first(stack, {.db_name = default_db, .nats_settings = settings});
    ASSERT_TRUE(first.Out().WaitFor("Watching Stream succ=>", 20s));
    EventPublisher publisher(stack.NatsUrl());
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(publisher.Publish("asset.added", defs[i % defs.size()], lib.id), NATS_OK);
    ASSERT_EQ(publisher.Flush(5s), NATS_OK);
    // Some stored, most not yet.
    for (auto until = Clock::now() + 20s; SnapshotDefIds(stack, lib).size() < 10 && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    first.Signal(SIGTERM);
    std::optional<int> status = first.Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
  }
  const size_t stored = SnapshotDefIds(stack, lib).size();
  const uint64_t left = StreamMessages(stack.NatsUrl(), stream);
  EXPECT_GE(stored, 10u);
  EXPECT_LT(stored, static_cast<size_t>(kEvents)) << "the backlog was gone before the signal";
  EXPECT_EQ(stored + left, static_cast<uint64_t>(kEvents)) << stored << " stored, " << left << " left in the stream";

  ServiceProcess second(stack, {.db_name = default_db, .nats_settings = settings});
  for (auto until = Clock::now() + 60s; SnapshotDefIds(stack, lib).size() < static_cast<size_t>(kEvents) &&
                                        Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  // Past the ack wait: an event stored but not acknowledged would come again now.
  std::this_thread::sleep_for(3s);
  std::map<std::string, int> per_def;
  for (const std::string& def : SnapshotDefIds(stack, lib)) ++per_def[def];
  for (const std::string& def : defs) EXPECT_EQ(per_def[def], kEvents / static_cast<int>(defs.size())) << def;
  EXPECT_EQ(StreamMessages(stack.NatsUrl(), stream), 0u);
}

}  // namespace
