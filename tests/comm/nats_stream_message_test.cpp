// PullMessage and PushMessage against a real nats-server, and watchers
// across a restart of a private one.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "comm/json.h"
#include "comm/nats.h"
#include "comm/nats_stream.h"
#include "comm/nats_watcher.h"
#include "tests/comm/nats_fixture.h"
#include "tests/comm/nats_stream_fixture.h"
#include "tests/support/servers.h"

using namespace std::chrono_literals;

namespace {

const std::string kPullSeparator = "-----------------------pullMessage-------------------------------------\n";
const std::string kPushSeparator = "-----------------------pushMessage-------------------------------------\n";

// The values a PullMessage callback saw; it acknowledges each message.
struct GenericSink {
  std::mutex mu;
  std::vector<boost::json::value> seen;

  comm::WatcherCallback Callback() {
    return [this](natsMsg* m, comm::AnyEntity& e) {
      {
        std::lock_guard lock(mu);
        seen.push_back(e.Get<boost::json::value>());
      }
      natsMsg_Ack(m, nullptr);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(PullMessage, RegistrationRulesAndTheWatchersThatStart) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  GenericSink sink;
  const std::string s1 = UniqueName("pull"), s2 = UniqueName("pullempty"), s3 = UniqueName("pulldot");
  for (const auto& s : {s1, s2, s3}) js.Own(s);

  // Subjects are unique to the test: a subject belongs to one stream of the server.
  const std::string created = s1 + ".order.created", x2 = s2 + ".x", x3 = s3 + ".x";
  struct Case {
    std::string address;
    std::string startLine;  // empty: refused
  };
  const Case cases[] = {
      {s1 + "#" + created, "Watching Stream  " + s1 + " " + created + " " + s1 + "-order-created-queue\n"},
      {s1 + "#" + created + "#billing", "Watching Stream  " + s1 + " " + created + " billing\n"},
      {s2 + "#" + x2 + "#", "Watching Stream  " + s2 + " " + x2 + " \n"},
      {s3 + "#" + x3 + "#a.b", "Watching Stream  " + s3 + " " + x3 + " a.b\n"},
      {"orders", ""},
      {"#topic", ""},
      {"orders#", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    comm::Error err = bus->PullMessage(c.address, sink.Callback());
    if (c.startLine.empty()) {
      ASSERT_TRUE(err) << c.address;
      EXPECT_EQ(err.Message(), "streamAndTopic should like stream#topic");
      EXPECT_EQ(out.Count("streamAndTopic: " + c.address + "\n"), 0u);
    } else {
      ASSERT_FALSE(err) << c.address << ": " << err.Message();
      EXPECT_EQ(out.Count("streamAndTopic: " + c.address + "\n"), 1u);
    }
  }
  EXPECT_EQ(out.Count(kPullSeparator), 4u);
  EXPECT_EQ(out.Count("streamName: " + s1 + "\n"), 2u);
  EXPECT_EQ(out.Count("topic: " + created + "\n"), 2u);

  comm::Error dup = bus->PullMessage(s1 + "#" + created, sink.Callback());
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "pack message Subject " + s1 + "#" + created + " has registered");
  EXPECT_EQ(out.Count(kPullSeparator), 4u);

  StartRun(bus);
  for (const auto& c : cases) {
    if (!c.startLine.empty()) {
      EXPECT_TRUE(out.WaitFor(c.startLine)) << c.startLine;
    }
  }
  EXPECT_TRUE(out.WaitFor("Watching Stream succ=> " + s2 + " " + x2 + " \n"));
  EXPECT_TRUE(out.WaitFor("WatchStream QueueSubscribeSync err  " + s3 + " " + x3 + " "));
  EXPECT_EQ(out.Count(cases[0].startLine), 1u);
}

TEST(PullMessage, DeliversGenericValuesWithFloatNumbers) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  GenericSink sink;
  const std::string stream = UniqueName("generic");
  js.Own(stream);
  const std::string address = stream + "#" + stream + ".rec";
  ASSERT_FALSE(bus->PullMessage(address, sink.Callback()));
  StartRun(bus);

  ASSERT_FALSE(bus->PushMessage(
      address, boost::json::parse(R"({"Id":"a","Qty":3,"Tags":["x",-2],"Ok":true,"Nil":null,"Sub":{"N":1}})")));
  ASSERT_FALSE(bus->PushMessage(address, boost::json::parse(R"({"Other":1.5})")));
  ASSERT_TRUE(Eventually([&] { return sink.Count() == 2; }, 15s));

  const auto& first = sink.seen[0].as_object();
  EXPECT_EQ(first.at("Id"), "a");
  ASSERT_TRUE(first.at("Qty").is_double());
  EXPECT_EQ(first.at("Qty").as_double(), 3.0);
  ASSERT_TRUE(first.at("Tags").as_array()[1].is_double());
  EXPECT_EQ(first.at("Tags").as_array()[1].as_double(), -2.0);
  EXPECT_TRUE(first.at("Sub").as_object().at("N").is_double());
  EXPECT_EQ(first.at("Ok"), true);
  EXPECT_TRUE(first.at("Nil").is_null());
  // Each decoding replaces the whole value.
  EXPECT_EQ(sink.seen[1], boost::json::parse(R"({"Other":1.5})"));
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));
}

TEST(PushMessage, CreatesAMissingStreamAndNeverChangesIt) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("push");
  js.Own(stream);
  const std::string one = stream + ".one", two = stream + ".two";

  ASSERT_FALSE(bus->PushMessage(stream + "#" + one, Order{"p1", 1}));
  EXPECT_EQ(out.Count(kPushSeparator), 1u);
  EXPECT_EQ(out.Count("streamAndTopic: " + stream + "#" + one + "\n"), 1u);
  EXPECT_EQ(out.Count("streamName: " + stream + "\n"), 1u);
  EXPECT_EQ(out.Count("topic: " + one + "\n"), 1u);
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 1));
  auto si = js.Stream(stream);
  ASSERT_TRUE(si);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_STREQ(si->Config->Subjects[0], one.c_str());
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(js.StreamMsg(stream, 1).first, comm::ToJson(Order{"p1", 1}).value);

  // Another subject of the same stream: not added, and the message is not stored.
  ASSERT_FALSE(bus->PushMessage(stream + "#" + two, Order{"p2", 2}));
  EXPECT_EQ(out.Count(kPushSeparator), 2u);
  ASSERT_FALSE(bus->PushMessage(stream + "#" + one, Order{"p3", 3}));
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 2));
  si = js.Stream(stream);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_STREQ(si->Config->Subjects[0], one.c_str());
  EXPECT_EQ(js.StreamMsg(stream, 2).first, comm::ToJson(Order{"p3", 3}).value);
}

TEST(PushMessage, RefusalsPublishNothing) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("pushbad");
  js.Own(stream);

  comm::Error err = bus->PushMessage("nohash", Order{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "streamAndTopic should like stream#topic");

  // A value without JSON form.
  err = bus->PushMessage(stream + "#t", std::nan(""));
  EXPECT_TRUE(err);
  EXPECT_FALSE(js.Stream(stream));
  EXPECT_EQ(out.Count(kPushSeparator), 0u);
}

TEST(PushMessage, PassesPublishOptions) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  const std::string stream = UniqueName("pushopts");
  js.Own(stream);
  const std::string address = stream + "#" + stream + ".t";
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = "m1";
  ASSERT_FALSE(bus->PushMessage(address, Order{"first", 1}, &po));
  ASSERT_FALSE(bus->PushMessage(address, Order{"duplicate", 2}, &po));
  ASSERT_FALSE(bus->PushMessage(address, Order{"last", 3}));
  // Published in order on one connection: once the last is stored the duplicate was dropped.
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 2));
  EXPECT_EQ(js.StreamMsg(stream, 1).first, comm::ToJson(Order{"first", 1}).value);
  EXPECT_EQ(js.StreamMsg(stream, 2).first, comm::ToJson(Order{"last", 3}).value);
}

TEST(PullMessage, RegisteredWhileRunningStartsOnlyAfterAReconnect) {
  PrivateStack stack;
  auto bus = Connect(stack.NatsUrl(), -1, 1);
  JsProbe js(stack.NatsUrl());
  OutputCapture out;
  StartRun(bus);

  GenericSink sink;
  const std::string stream = UniqueName("late");
  const std::string address = stream + "#" + stream + ".t";
  ASSERT_FALSE(bus->PullMessage(address, sink.Callback()));
  ASSERT_FALSE(bus->PushMessage(address, Order{"late", 1}));
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 1));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(out.Count("Watching Stream  " + stream), 0u);

  ASSERT_EQ(stack.Run("restart-nats"), 0);
  ASSERT_TRUE(out.WaitFor("Got reconnected to", 1, 30s));
  ASSERT_TRUE(Eventually([&] { return sink.Count() == 1; }, 20s));
  EXPECT_EQ(sink.seen[0].as_object().at("Id"), "late");
}

TEST(WatchStream, ConnectionLossEndsTheTaskAndUnacknowledgedMessagesComeBack) {
  PrivateStack stack;
  JsProbe js(stack.NatsUrl());
  OutputCapture out;
  const std::string stream = UniqueName("loss");
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->AckWaitMinuteFloat = 0.05;  // 3 s
  std::mutex mu;
  std::vector<uint64_t> deliveries;
  w->Entity = comm::MakeEntity<Order>();
  w->Cb = [&](natsMsg* m, comm::AnyEntity&) {
    uint64_t n = NumDelivered(m);
    {
      std::lock_guard lock(mu);
      deliveries.push_back(n);
    }
    if (n >= 2) natsMsg_Ack(m, nullptr);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return deliveries.size();
  };
  auto [bus, err] = comm::NewNatsBus(stack.NatsUrl(), -1, 1, {w});
  ASSERT_FALSE(err);
  StartRun(bus);
  const std::string start = "Watching Stream  " + stream + " " + w->Topic + " q\n";
  const std::string succ = "Watching Stream succ=> " + stream + " " + w->Topic + " q\n";
  ASSERT_TRUE(out.WaitFor(succ));

  js.Publish(w->Topic, R"({"Id":"kept"})");
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));

  ASSERT_EQ(stack.Run("restart-nats"), 0);
  EXPECT_TRUE(out.WaitFor("Watching Stream Conn closed " + stream + " " + w->Topic + "\n", 1, 30s));
  EXPECT_TRUE(out.WaitFor(start, 2, 30s));
  EXPECT_TRUE(out.WaitFor(succ, 2, 30s));
  ASSERT_TRUE(Eventually([&] { return count() >= 2; }, 30s));
  EXPECT_EQ(deliveries[0], 1u);
  EXPECT_EQ(deliveries[1], 2u);
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0, 20s));
  EXPECT_EQ(out.Count("Watching Stream Termed"), 0u);
}

}  // namespace
