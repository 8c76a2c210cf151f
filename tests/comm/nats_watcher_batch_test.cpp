// Stream watchers that fetch many messages per pull request: what the
// requests ask for, that each message is still handed on its own and in
// order, the byte bound, an idle stream, and the end of the contexts in the
// middle of a batch.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "comm/nats.h"
#include "comm/nats_watcher.h"
#include "comm/output.h"
#include "tests/comm/nats_fixture.h"
#include "tests/comm/nats_stream_fixture.h"
#include "tests/support/servers.h"

using namespace std::chrono_literals;

namespace {

std::string SuccLine(const comm::NatsStreamWather& w) {
  return "Watching Stream succ=> " + w.Stream + " " + w.Topic + " " + w.Queue + "\n";
}

// Acknowledges every message and keeps its data, in the order handed.
struct Sink {
  std::mutex mu;
  std::vector<std::string> data;

  void Attach(comm::NatsStreamWather& w) {
    w.Cb2 = [this](natsMsg* m) {
      {
        std::lock_guard lock(mu);
        data.push_back(MsgText(m));
      }
      natsMsg_Ack(m, nullptr);
    };
  }
  std::vector<std::string> Data() {
    std::lock_guard lock(mu);
    return data;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return data.size();
  }
};

std::string OrderJson(int i, size_t pad = 0) {
  return R"({"Id":"o)" + std::to_string(i) + R"(","Qty":1,"Note":")" + std::string(pad, 'x') + R"("})";
}

// The pull requests of a consumer, as the server received them.
std::vector<boost::json::object> PullRequests(const Sniffer& next) {
  std::vector<boost::json::object> out;
  for (const auto& m : next.Msgs()) out.push_back(boost::json::parse(m.data).as_object());
  return out;
}

int64_t Field(const boost::json::object& o, const char* key) {
  return o.contains(key) ? o.at(key).to_number<int64_t>() : 0;
}

// A backlog comes in requests of up to Batch messages and MaxBytes bytes that
// do not wait; each message is decoded and handed on its own, in stream
// order; one that does not decode is terminated and the rest go on; one
// larger than the byte bound is fetched alone. Every message is acknowledged.
TEST(WatchStreamBatched, ABacklogComesInBatchesAndEachMessageOnItsOwn) {
  struct Case {
    const char* name;
    int batch;
    int64_t maxBytes;
    size_t bigAt;  // index of a message larger than maxBytes; npos: none
  };
  const Case cases[] = {
      {"batch", 16, 0, std::string::npos},
      {"byte bound", 64, 2000, std::string::npos},
      {"message over the byte bound", 64, 2000, 37},
  };
  constexpr int kMessages = 100;
  const std::string url = StackNatsUrl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = Connect(url);
    JsProbe js(url);
    OutputCapture out;
    const std::string stream = UniqueName("batch");
    js.Own(stream);
    auto w = MakeWatcher(stream, stream + ".t", "q");
    w->Fetch = {.Batch = c.batch, .MaxBytes = c.maxBytes};
    std::mutex mu;
    std::vector<std::string> ids;
    w->Entity = comm::MakeEntity<Order>();
    w->Cb = [&](natsMsg* m, comm::AnyEntity& e) {
      {
        std::lock_guard lock(mu);
        ids.push_back(e.Get<Order>().Id);
      }
      natsMsg_Ack(m, nullptr);
    };
    // The stream and the consumer first; the backlog while the watcher is away.
    {
      WatcherTask task(bus, w);
      ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
    }
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) {
      if (i == 20) js.Publish(w->Topic, "not json");
      js.Publish(w->Topic, OrderJson(i, static_cast<size_t>(i) == c.bigAt ? 3000 : 100));
      want.push_back("o" + std::to_string(i));
    }
    Sniffer next(url, "$JS.API.CONSUMER.MSG.NEXT." + stream + ".q");
    WatcherTask task(bus, w);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return ids.size() >= want.size();
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(ids, want);
    }
    EXPECT_EQ(out.Count("work msg err\n"), 1u);
    EXPECT_EQ(out.Count("meta NumDelivered 1 "), static_cast<size_t>(kMessages + 1));
    EXPECT_EQ(out.Count("meta NumDelivered 2 "), 0u);
    EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));

    auto requests = PullRequests(next);
    size_t batchRequests = 0;
    for (const auto& r : requests) {
      if (Field(r, "batch") == 1) continue;  // waiting for one message
      ++batchRequests;
      EXPECT_EQ(Field(r, "batch"), c.batch) << boost::json::serialize(r);
      EXPECT_EQ(Field(r, "max_bytes"), c.maxBytes) << boost::json::serialize(r);
      EXPECT_TRUE(r.contains("no_wait") && r.at("no_wait").as_bool()) << boost::json::serialize(r);
    }
    // About one request per batch, never one per message.
    const size_t perBatch = c.maxBytes > 0 ? static_cast<size_t>(c.maxBytes / 150) : static_cast<size_t>(c.batch);
    EXPECT_GE(batchRequests, 1u);
    EXPECT_LE(requests.size(), kMessages / perBatch * 3 + 6) << requests.size() << " pull requests";
  }
}

// On an idle stream the watcher waits for one message, so that a message
// published then is handed at once rather than when a batch is full or the
// wait is over.
TEST(WatchStreamBatched, AMessageOnAnIdleStreamIsHandedAtOnce) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("idle");
  js.Own(stream);
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->Fetch = {.Batch = 256, .MaxBytes = 1 << 20, .WaitMillis = 5'000};
  Sink sink;
  sink.Attach(*w);
  Sniffer next(url, "$JS.API.CONSUMER.MSG.NEXT." + stream + ".q");
  WatcherTask task(bus, w);
  ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
  ASSERT_TRUE(next.WaitCount(1));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    js.Publish(w->Topic, OrderJson(i));
    // Well within the 5 s that a request may wait.
    ASSERT_TRUE(Eventually([&] { return sink.Count() == static_cast<size_t>(i + 1); }, 2s));
  }
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));
}

// The contexts ending while a batch is handed: the messages not yet handed
// go back to the stream at once (well before the ack wait) and another
// watcher takes them; the one handed is acknowledged once.
TEST(WatchStreamBatched, TheRestOfABatchGoesBackWhenTheWatcherEnds) {
  constexpr int kMessages = 10;
  const std::string url = StackNatsUrl();
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("handback");
  js.Own(stream);
  auto w = MakeWatcher(stream, stream + ".t", "q");
  w->AckWaitMinute = 10;
  w->Fetch = {.Batch = 64};
  auto term = comm::Context::Make();
  // The first message comes alone (the watcher starts waiting for one), the
  // rest in one batch; the end comes while the first of that batch is handed.
  std::atomic<int> handed{0};
  w->Cb2 = [&](natsMsg* m) {
    natsMsg_Ack(m, nullptr);
    if (++handed == 2) term->Cancel();
  };
  {
    auto bus = Connect(url);
    WatcherTask idle(bus, w);
    ASSERT_TRUE(out.WaitFor(SuccLine(*w)));
  }
  for (int i = 0; i < kMessages; ++i) js.Publish(w->Topic, OrderJson(i));
  {
    auto bus = Connect(url);
    WatcherTask task(bus, w, term);
    ASSERT_TRUE(Eventually([&] { return term->Done(); }));
    EXPECT_FALSE(task.Join());
  }
  ASSERT_EQ(handed.load(), 2);
  EXPECT_EQ(out.Count("Watching Stream handed back=> " + stream + " " + w->Topic + " " +
                      std::to_string(kMessages - 2) + "\n"),
            1u)
      << out.All();

  auto second = MakeWatcher(stream, stream + ".t", "q");
  second->AckWaitMinute = 10;
  second->Fetch = {.Batch = 64};
  Sink sink;
  sink.Attach(*second);
  auto bus = Connect(url);
  WatcherTask task(bus, second);
  ASSERT_TRUE(Eventually([&] { return sink.Count() == kMessages - 2; }));
  EXPECT_EQ(out.Count("meta NumDelivered 2 "), static_cast<size_t>(kMessages - 2));
  EXPECT_TRUE(js.WaitStreamMsgs(stream, 0));
}

}  // namespace

// The late part of an earlier pull request's answer (a request whose wait
// ended before all of it came) is waiting on the subscription, and more of it
// comes while the next batch is fetched: no fetch hands more than its batch
// (the client would write past the end of its list), and every message comes.
TEST(FetchWithin, LateMessagesOfEarlierRequestsStayWithinTheBatch) {
  constexpr int kBatch = 100, kLeft = 60, kLate = 50, kMessages = 150;
  const std::string url = StackNatsUrl();
  JsProbe probe(url);
  const std::string stream = UniqueName("late");
  probe.Own(stream);
  jsCtx* jsRaw = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&jsRaw, probe.Conn(), nullptr), NATS_OK);
  std::unique_ptr<jsCtx, decltype(&jsCtx_Destroy)> js(jsRaw, &jsCtx_Destroy);
  ASSERT_FALSE(comm::AddWorkQueueStream(js.get(), stream, stream + ".t"));
  for (int i = 0; i < kMessages; ++i) probe.Publish(stream + ".t", OrderJson(i));

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  natsSubscription* raw = nullptr;
  ASSERT_EQ(js_PullSubscribe(&raw, js.get(), (stream + ".t").c_str(), "q", nullptr, &so, nullptr), NATS_OK);
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> sub(raw, &natsSubscription_Destroy);
  // Answers of pull requests the client did not make itself land on the
  // subscription as late ones do.
  std::string inbox = natsSubscription_GetSubject(sub.get());
  if (inbox.ends_with(".*")) inbox.replace(inbox.size() - 1, 1, "late");
  const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + stream + ".q";
  auto pull = [&](int n) {
    const std::string body = R"({"batch":)" + std::to_string(n) + R"(,"no_wait":true})";
    ASSERT_EQ(natsConnection_PublishRequestString(probe.Conn(), next.c_str(), inbox.c_str(), body.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(probe.Conn(), 5000), NATS_OK);
  };
  auto waiting = [&] {
    int msgs = 0, bytes = 0;
    natsSubscription_GetPending(sub.get(), &msgs, &bytes);
    return msgs;
  };
  pull(kLeft);
  ASSERT_TRUE(Eventually([&] { return waiting() == kLeft; }));
  // More of the late ones while the fetch below waits.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    pull(kLate);
  });

  std::vector<std::string> got;
  for (int round = 0; round < 2 * kMessages && got.size() < static_cast<size_t>(kMessages); ++round) {
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = kBatch;
    req.NoWait = true;
    req.Expires = 500'000'000;
    natsMsgList list{};
    natsStatus s = comm::FetchWithin(list, sub.get(), req);
    ASSERT_LE(list.Count, kBatch) << "round " << round;
    for (int i = 0; i < list.Count; ++i) {
      got.push_back(MsgText(list.Msgs[i]));
      natsMsg_Ack(list.Msgs[i], nullptr);
    }
    natsMsgList_Destroy(&list);
    if (s != NATS_OK && s != NATS_TIMEOUT && s != NATS_NOT_FOUND) FAIL() << natsStatus_GetText(s);
  }
  later.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
}
