// Stream watchers against the stack's nats-server: the stream and consumer
// they make, the refusals, the dispatch of messages and the two ways to end.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "comm/nats.h"
#include "comm/nats_watcher.h"
#include "comm/output.h"
#include "tests/comm/nats_fixture.h"
#include "tests/comm/nats_stream_fixture.h"
#include "tests/support/servers.h"

using namespace std::chrono_literals;

namespace {

// The line ends in a newline, so that a queue whose name merely begins with this one does not
// match.
std::string SuccLine(const comm::NatsStreamWather& w) {
  return "Watching Stream succ=> " + w.Stream + " " + w.Topic + " " + w.Queue + "\n";
}

// A watcher with a typed record and a callback that acknowledges and keeps
// the ids it saw.
struct OrderSink {
  // Guards ids, which the callback fills while the test is counting.
  std::mutex mu;
  std::vector<std::string> ids;

  // The callback keeps a pointer to this sink, so the sink has to stay alive as long as the
  // callback can run. The id is kept before the acknowledgement goes out: a test that has seen the
  // count must still wait for the stream to become empty.
  void Attach(comm::NatsStreamWather& w) {
    w.Entity = comm::MakeEntity<Order>();
    w.Cb = [this](natsMsg* m, comm::AnyEntity& e) {
      {
        std::lock_guard lock(mu);
        ids.push_back(e.Get<Order>().Id);
      }
      natsMsg_Ack(m, nullptr);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return ids.size();
  }
};

boost::json::object ParseObject(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(WatchStream, ConsumerRequestCarriesTheSettingsAndAckWait) {
  struct Case {
    int64_t minutes;
    double minutesFloat;
    std::optional<int64_t> ackWait;
  };
  // The float minutes win when both are set: 0.5 min is 30 s, or 30'000'000'000 ns, despite the 2
  // whole minutes, and 0.1 min is 6'000'000'000 ns. With both at zero the request must not name an
  // ack wait at all, which nullopt stands for.
  const Case cases[] = {{2, 0.5, 30'000'000'000}, {0, 0, std::nullopt}, {0, 0.1, 6'000'000'000}};
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;

  std::vector<std::shared_ptr<comm::NatsStreamWather>> watchers;
  std::vector<std::unique_ptr<Sniffer>> creates;
  std::vector<std::unique_ptr<WatcherTask>> tasks;
  OrderSink sink;
  for (const auto& c : cases) {
    std::string stream = UniqueName("ackwait");
    js.Own(stream);
    auto w = MakeWatcher(stream, stream + ".orders", "billing");
    w->AckWaitMinute = c.minutes;
    w->AckWaitMinuteFloat = c.minutesFloat;
    sink.Attach(*w);
    // The sniffer has to listen before the task starts, or the one create request could pass
    // unseen.
    creates.push_back(std::make_unique<Sniffer>(url, "$JS.API.CONSUMER.DURABLE.CREATE." + stream + ".billing"));
    tasks.push_back(std::make_unique<WatcherTask>(bus, w));
    watchers.push_back(w);
  }
  // The watchers were all started in the loop above and run side by side; this loop only collects
  // what each of them asked for, matched by index.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& w = *watchers[i];
    SCOPED_TRACE(w.Stream);
    ASSERT_TRUE(out.WaitFor(SuccLine(w)));
    ASSERT_TRUE(creates[i]->WaitCount(1));
    auto req = ParseObject(creates[i]->Msgs()[0].data);
    EXPECT_EQ(req.at("stream_name").as_string(), w.Stream);
    const auto& cfg = req.at("config").as_object();
    EXPECT_EQ(cfg.at("durable_name"), "billing");
    EXPECT_EQ(cfg.at("filter_subject").as_string(), w.Topic);
    EXPECT_EQ(cfg.at("deliver_policy"), "all");
    EXPECT_EQ(cfg.at("ack_policy"), "explicit");
    EXPECT_EQ(cfg.at("replay_policy"), "instant");
    EXPECT_EQ(cfg.at("max_ack_pending").to_number<int64_t>(), 65536);
    // The keys must be absent, not merely zero. A consumer with a deliver_subject would be a push
    // consumer, to which the pull requests of these watchers do not apply.
    for (const char* key : {"deliver_subject", "max_deliver", "backoff", "idle_heartbeat", "flow_control"}) {
      EXPECT_FALSE(cfg.contains(key)) << key;
    }
    // The request shows what the watcher asked for, this what the server made of it. Without an
    // ack wait in the request the server picks its own, so that value is not compared.
    auto ci = js.Consumer(w.Stream, "billing");
    ASSERT_TRUE(ci);
    if (c.ackWait) {
      EXPECT_EQ(cfg.at("ack_wait").to_number<int64_t>(), *c.ackWait);
      EXPECT_EQ(ci->Config->AckWait, *c.ackWait);
    } else {
      EXPECT_FALSE(cfg.contains("ack_wait"));
    }
    EXPECT_EQ(ci->Config->MaxAckPending, 65536);
  }
  // All contexts are cancelled before the first join, so that the watchers wind down together and
  // not one after another.
  for (auto& t : tasks) t->conn->Cancel();
  for (auto& t : tasks) EXPECT_FALSE(t->Join());
}

// The first watcher finds no stream and makes it with its own topic as the only subject. The
// second comes with another topic, finds the stream there and must neither create it again nor add
// its subject.
TEST(WatchStream, MissingStreamIsCreatedOnceWithTheFirstTopic) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("create");
  js.Own(stream);
  Sniffer create(url, "$JS.API.STREAM.CREATE." + stream);

  OrderSink sink;
  auto first = MakeWatcher(stream, stream + ".one", "one");
  sink.Attach(*first);
  {
    // The task has a scope of its own, so that the first watcher is gone before the second one
    // starts.
    WatcherTask task(bus, first);
    ASSERT_TRUE(out.WaitFor(SuccLine(*first)));
  }
  ASSERT_TRUE(create.WaitCount(1));
  auto req = ParseObject(create.Msgs()[0].data);
  EXPECT_EQ(req.at("name").as_string(), stream);
  EXPECT_EQ(req.at("subjects"), boost::json::array({boost::json::string(first->Topic)}));
  EXPECT_EQ(req.at("retention"), "workqueue");
  EXPECT_EQ(req.at("discard"), "old");
  EXPECT_EQ(req.at("storage"), "file");
  for (const char* key : {"max_consumers", "max_msgs", "max_bytes", "max_age", "max_msgs_per_subject", "num_replicas"}) {
    // These limits have to be in the request even though they are zero; the keys of the next loop
    // have to be left out.
    ASSERT_TRUE(req.contains(key)) << key;
    EXPECT_EQ(req.at(key).to_number<int64_t>(), 0) << key;
  }
  for (const char* key : {"description", "duplicate_window", "placement", "mirror", "sources", "sealed"}) {
    EXPECT_FALSE(req.contains(key)) << key;
  }

  auto second = MakeWatcher(stream, stream + ".two", "two");
  sink.Attach(*second);
  {
    WatcherTask task(bus, second);
    // Waits for the line of the attempt and not for the success line: the stream does not hold the
    // second topic, and the test does not depend on whether that subscription is accepted.
    ASSERT_TRUE(out.WaitFor("Watching Stream  " + stream + " " + second->Topic + " two\n"));
  }
  auto si = js.Stream(stream);
  ASSERT_TRUE(si);
  // Still the one subject of the first watcher, and below still one create request, after both
  // watchers have been there.
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_STREQ(si->Config->Subjects[0], first->Topic.c_str());
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(create.Msgs().size(), 1u);
}

TEST(WatchStream, RefusedSubscriptionEndsTheWatcher) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  OrderSink sink;

  // A dotted durable name.
  const std::string dotted = UniqueName("dotted");
  js.Own(dotted);
  auto w1 = MakeWatcher(dotted, dotted + ".t", "a.b");
  sink.Attach(*w1);

  // An existing consumer with another ack wait.
  const std::string other = UniqueName("ackdiff");
  js.Own(other);
  auto existing = MakeWatcher(other, other + ".t", "q");
  existing->AckWaitMinuteFloat = 0.5;
  sink.Attach(*existing);
  {
    WatcherTask task(bus, existing);
    ASSERT_TRUE(out.WaitFor(SuccLine(*existing)));
  }
  // Asks for 60 s on the durable consumer that was just made with 30 s. The server keeps the first
  // setting, so the watcher has to refuse to go on with a consumer that differs from its own
  // settings.
  auto w2 = MakeWatcher(other, other + ".t", "q");
  w2->AckWaitMinute = 1;
  sink.Attach(*w2);

  for (const auto& w : {w1, w2}) {
    SCOPED_TRACE(w->Stream);
    WatcherTask task(bus, w);
    ASSERT_TRUE(out.WaitFor("WatchStream QueueSubscribeSync err  " + w->Stream + " " + w->Topic + " "));
    // Nobody cancels a context here, so the join returns only because the watcher ended by itself.
    // It gives true for such a refusal and false in the tests where a context ends the watcher.
    EXPECT_TRUE(task.Join());
  }
  EXPECT_EQ(out.Count("Watching Stream succ=> " + dotted), 0u);
  // The one success belongs to the watcher that made the consumer, not to the one refused
  // afterwards.
  EXPECT_EQ(out.Count("Watching Stream succ=> " + other), 1u);
  auto ci = js.Consumer(other, "q");
  ASSERT_TRUE(ci);
  // The refused watcher has not changed the consumer: it still has 0.5 min, in nanoseconds.
  EXPECT_EQ(ci->Config->AckWait, 30'000'000'000);
}

TEST(WatchStream, CallbackWithoutEntityDoesNotStart) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  OutputCapture out;
  const std::string stream = UniqueName("noentity");
  auto w = MakeWatcher(stream, stream + ".t", "q");
  // Cb is handed a decoded entity, and without Entity there is nothing to decode into. Cb2 takes
  // the raw message and needs none.
  w->Cb = [](natsMsg*, comm::AnyEntity&) {};
  WatcherTask task(bus, w);
  // No context is cancelled, so a watcher that started after all would leave this join waiting.
  EXPECT_TRUE(task.Join());
  EXPECT_EQ(out.Count("WatchStream  error=> "), 1u);
  EXPECT_EQ(out.Count("Watching Stream succ=>"), 0u);
}

TEST(WatchStream, UndecodableDataIsTerminatedAndNeverComesBack) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("undecodable");
  js.Own(stream);
  OrderSink sink;
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->AckWaitMinuteFloat = 0.02;  // 1.2 s
  sink.Attach(*w);
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));

  // The bad message goes first, so that the good one arriving shows that the watcher went on after
  // it.
  js.Publish(w->Topic, "not json");
  js.Publish(w->Topic, R"({"Id":"o1","Qty":2})");
  ASSERT_TRUE(Eventually([&] { return sink.Count() == 1; }));
  EXPECT_EQ(sink.ids[0], "o1");
  EXPECT_EQ(out.Count("work msg err\n"), 1u);
  // Terminating removes a message from a work queue stream just as acknowledging does. An empty
  // stream therefore accounts for both messages, though only one reached the callback.
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));

  // Well past the ack wait: nothing is delivered again.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(out.Count("work msg err\n"), 1u);
  EXPECT_EQ(out.Count("meta NumDelivered 2 "), 0u);
  EXPECT_EQ(sink.Count(), 1u);
}

// With neither Cb nor Cb2 the watcher reports the message and leaves it unacknowledged, so the
// server delivers it again whenever the ack wait of 1.2 s has passed.
TEST(WatchStream, WithoutCallbackTheMessageReturnsAfterEachAckWait) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("nocb");
  js.Own(stream);
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->AckWaitMinuteFloat = 0.02;  // 1.2 s
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));

  js.Publish(w->Topic, "{}");
  // The third report needs two ack waits, about 2.4 s; the 20 s leave room for a slow server.
  ASSERT_TRUE(out.WaitFor("error no stream wather callback!!!!\n", 3, 20s));
  EXPECT_EQ(out.Count("meta NumDelivered 1 NumPending  0\n"), 1u);
  EXPECT_EQ(out.Count("meta NumDelivered 2 NumPending  0\n"), 1u);
  EXPECT_GE(out.Count("meta NumDelivered 3 NumPending  0\n"), 1u);
  // At least three, because a fourth delivery may come while the lines are being counted.
  EXPECT_GE(out.Count("meta for  " + stream + " # " + w->Topic + " # q #\n"), 3u);
  // The consumer sequence counts deliveries and the stream sequence names the stored message: the
  // third delivery is consumer 3 but still stream 1.
  EXPECT_EQ(out.Count("meta Sequence.Consumer 1 Sequence.Stream  1\n"), 1u);
  EXPECT_EQ(out.Count("meta Sequence.Consumer 3 Sequence.Stream  1\n"), 1u);
}

TEST(WatchStream, FailureRaisedByTheCallbackLeavesTheMessageForRedelivery) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("throw");
  js.Own(stream);
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->AckWaitMinuteFloat = 0.02;  // 1.2 s
  std::atomic<int> calls{0};
  w->Entity = comm::MakeEntity<Order>();
  w->Cb = [&](natsMsg* m, comm::AnyEntity&) {
    // Throws before the acknowledgement, so the first delivery stays open at the server. The
    // second call gets past this line and acknowledges.
    if (calls++ == 0) throw std::runtime_error("callback failed");
    natsMsg_Ack(m, nullptr);
  };
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
  js.Publish(w->Topic, R"({"Id":"a"})");
  ASSERT_TRUE(out.WaitFor("catch error  callback failed\n"));
  // A second call can only come from a redelivery, since one message was published; it also shows
  // that the exception did not end the watcher.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }, 20s));
  EXPECT_EQ(out.Count("meta NumDelivered 2 NumPending  0\n"), 1u);
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));
}

// Both callbacks and an entity are set, and the data is not JSON. Had the watcher decoded it,
// there would be a "work msg err" line and the message would have been terminated before any
// callback saw it.
TEST(WatchStream, Cb2TakesPrecedenceWithoutDecoding) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("cb2");
  js.Own(stream);
  auto w = MakeWatcher(stream, stream + ".t", "q");
  std::atomic<bool> cbCalled{false};
  std::mutex mu;
  std::vector<std::string> raw;
  w->Entity = comm::MakeEntity<Order>();
  w->Cb = [&](natsMsg*, comm::AnyEntity&) { cbCalled = true; };
  w->Cb2 = [&](natsMsg* m) {
    {
      std::lock_guard lock(mu);
      raw.push_back(MsgText(m));
    }
    natsMsg_Ack(m, nullptr);
  };
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
  js.Publish(w->Topic, "not json");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return raw.size() == 1;
  }));
  EXPECT_EQ(raw[0], "not json");
  EXPECT_FALSE(cbCalled);
  EXPECT_EQ(out.Count("work msg err"), 0u);
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));
}

// Two tasks run the same watcher object on the same consumer, so both can be given messages at
// once. The callback measures how many calls overlap, and the highest number seen must stay at
// one.
TEST(WatchStream, TasksOfOneWatcherHandleOneMessageAtATime) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("serial");
  js.Own(stream);
  auto w = MakeWatcher(stream, stream + ".t", "q");
  std::atomic<int> inFlight{0}, maxInFlight{0}, done{0};
  w->Entity = comm::MakeEntity<Order>();
  w->Cb = [&](natsMsg* m, comm::AnyEntity&) {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum without losing a higher value of the other task. A failed exchange
    // reloads seen: with now at 2 and seen at 1 it tries to store 2, and if the other task has
    // stored 2 meanwhile the loop ends.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Holds the call open long enough for the other task to enter if nothing kept it out; without
    // the pause an overlap could go unnoticed.
    std::this_thread::sleep_for(100ms);
    --inFlight;
    natsMsg_Ack(m, nullptr);
    ++done;
  };
  WatcherTask a(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
  WatcherTask b(bus, w);
  // Both tasks print the same line, so the second start shows only as a second occurrence.
  ASSERT_TRUE(out.WaitFor(SuccLine(*w), 2));
  for (int i = 0; i < 8; ++i) js.Publish(w->Topic, R"({"Id":"x"})");
  ASSERT_TRUE(Eventually([&] { return done == 8; }));
  EXPECT_EQ(maxInFlight, 1);
  // Both are told to end before either is destroyed.
  a.conn->Cancel();
  b.conn->Cancel();
}

TEST(WatchStream, TerminationWhileIdleQuitsTheBus) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("termidle");
  js.Own(stream);
  OrderSink sink;
  auto w = MakeWatcher(stream, stream + ".t", "q");
  sink.Attach(*w);
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));

  // The termination context ends the whole bus: the connection is closed afterwards. Ending the
  // connection context, as in the last test of this namespace, leaves it open.
  task.term->Cancel();
  EXPECT_FALSE(task.Join());
  EXPECT_EQ(out.Count("Watching Stream Termed " + stream + " " + w->Topic + "\n"), 1u);
  EXPECT_EQ(out.Count("Watching Stream Conn closed"), 0u);
  // The watcher was idle, so it had no message in hand to terminate on its way out.
  EXPECT_EQ(out.Count("terminate currMsg"), 0u);
  EXPECT_EQ(natsConnection_Status(bus->Connection()), NATS_CONN_STATUS_CLOSED);
}

// Cancels the termination context while failing to decode, so that the
// watcher ends with the terminated message in hand.
class CancellingEntity final : public comm::AnyEntity {
 public:
  explicit CancellingEntity(comm::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  // The order counts: the context has ended before the failure is returned, so the watcher deals
  // with the undecodable message first and then finds itself terminated, with that message still
  // in hand.
  comm::Error Decode(std::string_view) override {
    ctx_->Cancel();
    return comm::Error("undecodable");
  }

 private:
  comm::ContextPtr ctx_;
};

TEST(WatchStream, TerminationAfterDecodingFailureReportsTheTerminatedMessage) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("termfail");
  js.Own(stream);
  // Made up front because the entity and the task have to share the same context.
  auto term = comm::Context::Make();
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->Entity = std::make_shared<CancellingEntity>(term);
  std::atomic<bool> cbCalled{false};
  w->Cb = [&](natsMsg*, comm::AnyEntity&) { cbCalled = true; };
  WatcherTask task(bus, w, term);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));

  js.Publish(w->Topic, "{}");
  EXPECT_FALSE(task.Join());
  // One copy of the output, so that the positions found below can be compared with each other.
  const std::string all = out.All();
  auto fail = all.find("work msg err\n");
  auto termed = all.find("Watching Stream Termed " + stream + " " + w->Topic + "\n");
  // The message was already terminated when decoding failed. On the way out the watcher tries once
  // more with the message it still holds and reports that this one has had its answer.
  auto inHand = all.find("terminate currMsg  message already acknowledged\n");
  ASSERT_NE(fail, std::string::npos);
  ASSERT_NE(termed, std::string::npos);
  ASSERT_NE(inHand, std::string::npos);
  // First the failed decode, then the end of the watcher, then the message in hand.
  EXPECT_LT(fail, termed);
  EXPECT_LT(termed, inHand);
  EXPECT_FALSE(cbCalled);
  EXPECT_EQ(natsConnection_Status(bus->Connection()), NATS_CONN_STATUS_CLOSED);
  // The first termination did reach the server, before the connection was closed: the message is
  // gone from the stream.
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));
}

TEST(WatchStream, ConnectionContextEndLeavesTheBusConnected) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("connend");
  js.Own(stream);
  OrderSink sink;
  auto w = MakeWatcher(stream, stream + ".t", "q");
  sink.Attach(*w);
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
  task.conn->Cancel();
  EXPECT_FALSE(task.Join());
  // The line names the connection as the reason, and there must be none about termination, so the
  // log tells the two ways to end apart.
  EXPECT_EQ(out.Count("Watching Stream Conn closed " + stream + " " + w->Topic + "\n"), 1u);
  EXPECT_EQ(out.Count("Watching Stream Termed"), 0u);
  EXPECT_EQ(natsConnection_Status(bus->Connection()), NATS_CONN_STATUS_CONNECTED);
}

}  // namespace

// A watcher that keeps its consumer: a start whose Ensure fails goes on
// trying; a deleted consumer and a deleted stream are noticed, made again
// and taken from again; Consuming follows each subscription and its end.
TEST(WatchStream, EnsureKeepsTheConsumerThroughARefusedStartAndItsLoss) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("keep");
  js.Own(stream);
  OrderSink sink;
  auto w = MakeWatcher(stream, stream + ".t", "q");
  sink.Attach(*w);
  // fetch_sub gives the value before the subtraction: the calls see 2 and 1 and are refused, the
  // third sees 0 and passes. Later calls go below zero and pass as well.
  std::atomic<int> refusals{2}, ensured{0}, consuming{0}, subscribed{0};
  w->Ensure = [&, topic = w->Topic](jsCtx* j) -> comm::Error {
    if (refusals.fetch_sub(1) > 0) return comm::Error("not yet");
    ++ensured;
    // An empty error means success, so a lookup without one says that the stream is there and
    // nothing has to be made. Only the stream is made here; the consumer comes with the watcher's
    // own subscription.
    if (!comm::StreamLookup(j, stream)) return {};
    return comm::AddWorkQueueStream(j, stream, topic);
  };
  w->Consuming = [&](bool on) {
    // Counts up and down instead of keeping a flag, so that a subscription announced twice, or one
    // whose end was never reported, shows as a number other than one.
    consuming += on ? 1 : -1;
    if (on) ++subscribed;
  };
  jsCtx* raw = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw, js.Conn(), nullptr), NATS_OK);
  // A context on the probe's connection, so that deleting and publishing do not go through the bus
  // under test. It is declared after the probe and thus destroyed before it.
  std::unique_ptr<jsCtx, decltype(&jsCtx_Destroy)> admin(raw, &jsCtx_Destroy);

  WatcherTask task(bus, w);
  // Success comes only after two refused starts and the pauses between them, hence the longer
  // wait.
  ASSERT_TRUE(out.WaitFor(SuccLine(*w), 1, 20s));
  EXPECT_EQ(out.Count("WatchStream QueueSubscribeSync err  " + stream + " " + w->Topic + " not yet\n"), 2u);
  EXPECT_EQ(consuming.load(), 1);

  struct Loss {
    const char* name;
    bool stream;
  };
  // The consumer goes first, while the stream remains, so Ensure finds the stream and only the
  // consumer has to be made again. Then the stream goes and takes the consumer with it, so both
  // have to be made.
  const Loss losses[] = {{"consumer", false}, {"stream", true}};
  int published = 0;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    // Counted before the deletion, so that the waits below ask for one more line and are not met
    // by those of an earlier round.
    const size_t lost = out.Count("Watching Stream lost=> "), succ = out.Count(SuccLine(*w));
    if (loss.stream) {
      ASSERT_EQ(js_DeleteStream(admin.get(), stream.c_str(), nullptr, nullptr), NATS_OK);
    } else {
      ASSERT_EQ(js_DeleteConsumer(admin.get(), stream.c_str(), "q", nullptr, nullptr), NATS_OK);
    }
    ASSERT_TRUE(out.WaitFor("Watching Stream lost=> ", lost + 1, 20s));
    ASSERT_TRUE(out.WaitFor(SuccLine(*w), succ + 1, 20s));
    // Back at one: the end of the lost subscription was reported as well as the new one. Without
    // the former it would be two.
    EXPECT_EQ(consuming.load(), 1);
    ASSERT_TRUE(js.Consumer(stream, "q"));
    // A stream made again may refuse publishes for a moment.
    const std::string data = R"({"Id":"k)" + std::to_string(published++) + R"(","Qty":1})";
    ASSERT_TRUE(Eventually([&] {
      // js_Publish waits for the stream's answer, so a refusal is seen here and the publish tried
      // again.
      return js_Publish(nullptr, admin.get(), w->Topic.c_str(), data.data(), static_cast<int>(data.size()), nullptr,
                        nullptr) == NATS_OK;
    }));
    // The sink is never emptied, so the count goes on over the rounds: one after the first loss,
    // two after the second.
    ASSERT_TRUE(Eventually([&] { return sink.Count() == static_cast<size_t>(published); }, 30s));
  }
  // The first start and one new subscription for each of the two losses; the refused starts never
  // got that far.
  EXPECT_EQ(subscribed.load(), 3);
  // Each loss is reported once and with its own cause: 10014 is JetStream's error for a consumer
  // not found, 10059 the one for a stream not found.
  EXPECT_EQ(out.Count("Watching Stream lost=> " + stream + " " + w->Topic + " q JetStream error 10014: "), 1u);
  EXPECT_EQ(out.Count("Watching Stream lost=> " + stream + " " + w->Topic + " q JetStream error 10059: "), 1u);

  task.conn->Cancel();
  EXPECT_FALSE(task.Join());
  // The regular end is reported too, which brings the count back to zero.
  EXPECT_EQ(consuming.load(), 0);
}
