// A watcher's failed start under the bus loop: tried again while the
// connection lasts when the watcher asks for it, left until the next
// reconnect otherwise.
#include <gtest/gtest.h>

#include "comm/nats.h"
#include "comm/nats_watcher.h"
#include "tests/comm/nats_fixture.h"
#include "tests/comm/nats_stream_fixture.h"
#include "tests/support/servers.h"

using namespace std::chrono_literals;

namespace {

// A stream of the test on `subject`, so that no other stream can take it.
void AddHolder(const JsProbe& js, const std::string& name, const std::string& subject) {
  jsCtx* ctx = nullptr;
  // An ASSERT in a helper only leaves the helper: the test itself goes on after a failure here.
  ASSERT_EQ(natsConnection_JetStream(&ctx, js.Conn(), nullptr), NATS_OK);
  // The config only borrows these pointers, so the name, the subject and the array have to live
  // until js_AddStream returns.
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  // Stays null when the stream is refused, hence the check before it is destroyed.
  jsStreamInfo* si = nullptr;
  EXPECT_EQ(js_AddStream(&si, ctx, &cfg, nullptr, nullptr), NATS_OK);
  if (si) jsStreamInfo_Destroy(si);
  jsCtx_Destroy(ctx);
}

void DeleteStream(const JsProbe& js, const std::string& name) {
  jsCtx* ctx = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&ctx, js.Conn(), nullptr), NATS_OK);
  EXPECT_EQ(js_DeleteStream(ctx, name.c_str(), nullptr, nullptr), NATS_OK);
  jsCtx_Destroy(ctx);
}

TEST(BusRunWatcher, AFailedStartIsRetriedOnlyWhenTheWatcherAsksForIt) {
  const std::string url = StackNatsUrl();
  JsProbe js(url);
  OutputCapture out;
  struct Case {
    bool retry;
    std::string stream, holder, topic;
  };
  std::vector<Case> cases;
  // The order matters: the checks below take cases[0] as the watcher that retries and cases[1] as
  // the one that does not.
  for (bool retry : {true, false}) {
    const std::string stream = UniqueName(retry ? "retrying" : "once");
    cases.push_back({retry, stream, stream + "_holder", stream + ".t"});
  }
  for (const auto& c : cases) {
    js.Own(c.stream);
    js.Own(c.holder);
    // The holder comes before the watcher. JetStream refuses a second stream on a subject already
    // taken, so the watcher cannot make its own.
    AddHolder(js, c.holder, c.topic);
    auto w = MakeWatcher(c.stream, c.topic, "q");
    w->RetryStart = c.retry;
    w->Cb2 = [](natsMsg* m) { natsMsg_Ack(m, nullptr); };
    auto [bus, err] = comm::NewNatsBus(url, -1, 1, {w});
    ASSERT_FALSE(err) << err.Message();
    StartRun(bus, false);
  }
  // Both starts fail while the holders keep the subjects.
  for (const auto& c : cases) ASSERT_TRUE(out.WaitFor("Watching Stream  " + c.stream + " "));
  // One of the three errors can come from the watcher that does not retry, so the other two show a
  // repeated start while the subject is still held.
  ASSERT_TRUE(out.WaitFor("WatchStream  error=> ", 3));
  // Frees both subjects, so that from here on only RetryStart decides which watcher gets its
  // stream.
  for (const auto& c : cases) DeleteStream(js, c.holder);

  const Case& retrying = cases[0];
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + retrying.stream + " " + retrying.topic + " q\n"));
  ASSERT_TRUE(js.Consumer(retrying.stream, "q"));
  js.Publish(retrying.topic, R"({"Id":"a"})");
  EXPECT_TRUE(js.WaitStreamMsgs(retrying.stream, 0));

  // That nothing happens cannot be waited for, so the other watcher gets time in which a wrong
  // retry would show.
  std::this_thread::sleep_for(2500ms);
  const Case& once = cases[1];
  // This line, with its two spaces, is printed for a start before its outcome is known; a count of
  // one means a single attempt.
  EXPECT_EQ(out.Count("Watching Stream  " + once.stream + " "), 1u);
  EXPECT_EQ(out.Count("Watching Stream succ=> " + once.stream), 0u);
  EXPECT_FALSE(js.Stream(once.stream));
}

}  // namespace
