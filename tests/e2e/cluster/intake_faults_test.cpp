// The durable intake against events it can never store and against the loss
// of its consumer or stream: such events are terminated on their first
// delivery and hold up no valid one; a lost consumer or stream is made again
// with the service's settings while /readyz names the intake as down.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "tests/e2e/cluster/cluster_fixture.h"
#include "tests/support/exposition.h"

namespace {

using namespace std::chrono_literals;

constexpr char kStream[] = "ASSET_EVENTS";
constexpr char kConsumer[] = "vorl-durable";
constexpr char kTerminated[] = "intake terminate event on asset.added";
constexpr char kRefusedSeries[] = R"(vorl_asset_events_dropped_total{reason="mongodb_refused",subject="asset.added"})";

// A short ack wait, so that an event handled again shows within the test.
ServiceOptions Durable(const std::string& central, const std::string& url) {
  return {.db_name = central,
          .mongo_query = "connectTimeoutMS=2000&serverSelectionTimeoutMS=2000",
          .nats_url = url,
          .nats_settings = std::string("  Stream: ") + kStream + "\n  Queue: " + kConsumer + "\n  AckWaitSecond: 3\n"};
}

double Metric(const ServiceProcess& service, const std::string& series) {
  return SeriesValue(HttpGet(service.Port(), "/metrics").body, series).value_or(0);
}

// Libraries whose database names MongoDB itself refuses; the service's
// check of names before use lets these characters through.
std::vector<std::unique_ptr<CountedLibrary>> PoisonLibraries(const PrivateStack& stack, const std::string& central) {
  std::vector<std::unique_ptr<CountedLibrary>> libs;
  for (const char* refused : {":", "*", "?"})
    libs.push_back(std::make_unique<CountedLibrary>(stack, central, 1, "p" + std::string(refused) + UniqueName("p")));
  return libs;
}

TEST(IntakeFaults, AnEventThatCanNeverBeStoredIsTerminatedOnceAndHoldsUpNoValidOne) {
  ClusterStack stack(false);
  const std::string central = UniqueName("poison_central");
  auto poison = PoisonLibraries(stack.Stack(), central);
  CountedLibrary valid(stack.Stack(), central, 1);
  valid.AddItem(0);
  auto options = Durable(central, stack.Stack().NatsUrl());
  JsPublisher js(stack.Stack().NatsUrl());
  EventPublisher pub(stack.Stack().NatsUrl());

  // One event of each kind: terminated on its first delivery, counted, never
  // delivered again over several ack waits.
  auto service = std::make_unique<ServiceProcess>(stack.Stack(), options);
  for (size_t i = 0; i < poison.size(); ++i) {
    ASSERT_TRUE(js.Publish("asset.added", EventJson(poison[i]->Def(0), poison[i]->Id()), "single" + std::to_string(i)));
  }
  EXPECT_TRUE(service->Out().WaitFor(kTerminated, 30s, poison.size()));
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(service->Out().Count(kTerminated), poison.size());
  EXPECT_EQ(service->Out().Count("refused by MongoDB"), poison.size());
  EXPECT_EQ(Redeliveries(service->Out().Text()), 0u);
  EXPECT_EQ(js.Deliveries(kStream, kConsumer), static_cast<int64_t>(poison.size()));
  EXPECT_EQ(service->Out().Count("intake event left for redelivery"), 0u);
  EXPECT_EQ(Metric(*service, kRefusedSeries), static_cast<double>(poison.size()));

  // 3,000 of them queued while no instance runs, then one valid event.
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->Wait(10s));
  service.reset();
  constexpr int kQueued = 3000;
  for (int i = 0; i < kQueued; ++i) {
    const auto& lib = *poison[static_cast<size_t>(i) % poison.size()];
    ASSERT_EQ(pub.Publish("asset.added", lib.Def(0), lib.Id()), NATS_OK);
  }
  ASSERT_EQ(pub.Publish("asset.added", valid.Def(0), valid.Id()), NATS_OK);
  ASSERT_EQ(pub.Flush(10s), NATS_OK);
  service = std::make_unique<ServiceProcess>(stack.Stack(), options);
  EXPECT_TRUE(WaitUntil([&] { return !valid.Snapshots().empty(); }, 60s))
      << service->Out().Count(kTerminated) << " terminated";
  ASSERT_TRUE(service->Out().WaitFor(kTerminated, 60s, kQueued));
  EXPECT_EQ(NewestCount(valid.Snapshots(), valid.Def(0)), 1);
  EXPECT_EQ(Metric(*service, kRefusedSeries), static_cast<double>(kQueued));
  EXPECT_EQ(Redeliveries(service->Out().Text()), 0u);
}

// The consumer, or the stream with it, deleted under a running instance.
// While the stream cannot be made again (a stream of another name holds the
// asset subjects) /readyz names the intake; once it is made again every
// event is stored, those published meanwhile included.
TEST(IntakeFaults, ALostConsumerOrStreamIsMadeAgainWithTheServicesSettings) {
  ClusterStack stack(false);
  const std::string central = UniqueName("lost_central");
  CountedLibrary lib(stack.Stack(), central, 1);
  auto service = std::make_unique<ServiceProcess>(stack.Stack(), Durable(central, stack.Stack().NatsUrl()));
  JsPublisher js(stack.Stack().NatsUrl());
  auto ready = [&] { return HttpGet(service->Port(), "/readyz").status == 200; };
  ASSERT_TRUE(WaitUntil(ready, 30s)) << HttpGet(service->Port(), "/readyz").body;

  struct Case {
    const char* name;
    bool stream;
  };
  const Case cases[] = {{"consumer deleted", false}, {"stream deleted, made again once another stream goes", true}};
  constexpr char kLost[] = "Watching Stream lost=>";
  constexpr char kSubscribed[] = "Watching Stream succ=>";
  constexpr int kEvents = 100;
  int published = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lost = service->Out().Count(kLost), subscribed = service->Out().Count(kSubscribed);
    if (c.stream) {
      // Paused meanwhile, so that the instance cannot make its stream again
      // before the other one holds the subjects.
      service->Signal(SIGSTOP);
      const bool deleted = js.DeleteStream(kStream);
      const bool blocked = deleted && js.AddStream("BLOCKER", {"asset.added", "asset.removed"});
      service->Signal(SIGCONT);
      ASSERT_TRUE(deleted);
      ASSERT_TRUE(blocked);
    } else {
      ASSERT_TRUE(js.DeleteConsumer(kStream, kConsumer));
    }
    ASSERT_TRUE(service->Out().WaitFor(kLost, 20s, lost + 1)) << service->Out().Text();
    if (c.stream) {
      const size_t refused = service->Out().Count("WatchStream QueueSubscribeSync err ");
      ASSERT_TRUE(service->Out().WaitFor("WatchStream QueueSubscribeSync err ", 20s, refused + 1))
          << service->Out().Text();
      HttpReply reply = HttpGet(service->Port(), "/readyz");
      EXPECT_EQ(reply.status, 503);
      EXPECT_EQ(reply.body, R"({"status":"unready","down":["intake"]})");
      // The refusal names the server's code.
      EXPECT_NE(service->Out().Text().find("JetStream error 100"), std::string::npos);
      ASSERT_TRUE(js.DeleteStream("BLOCKER"));
    }
    for (int i = 0; i < kEvents; ++i, ++published) {
      lib.AddItem(0);
      ASSERT_TRUE(js.Publish("asset.added", EventJson(lib.Def(0), lib.Id()), "lost" + std::to_string(published)));
    }
    EXPECT_TRUE(service->Out().WaitFor(kSubscribed, 20s, subscribed + 1));
    EXPECT_TRUE(WaitUntil(ready, 20s));
    auto settings = js.Consumer(kStream, kConsumer);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->filter, "asset.*");
    EXPECT_EQ(settings->ack_wait_ns, 3'000'000'000);
    EXPECT_EQ(settings->max_ack_pending, 65536);
    EXPECT_TRUE(settings->pull);
    EXPECT_TRUE(WaitUntil([&] { return lib.Snapshots().size() >= static_cast<size_t>(published); }, 60s))
        << lib.Snapshots().size() << " of " << published;
    EXPECT_EQ(NewestCount(lib.Snapshots(), lib.Def(0)), lib.RealCount(0));
  }
}

}  // namespace
