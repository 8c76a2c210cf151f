/*
 * Tests how replyers answer requests and how the request calls decode those answers, against a
 * live server. The fixture connects one bus per test; tests register replyers under unique
 * subjects first and then call StartRun. RawRequest shows the exact bytes of a reply, while
 * Request and RequestApi show what a caller receives after decoding. Tests that check printed
 * diagnostics create the OutputCapture after StartRun, which keeps the probe traffic out of the
 * counts. The pack test uses fixed subjects and therefore has a server to itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "comm/nats.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

struct Item {
  std::string A;
  int64_t B = 0;

  static constexpr std::string_view kTypeName = "test.Item";
  // Pairs each JSON key with its member. The expected texts below rely on A being written before
  // B.
  static constexpr auto Fields() { return std::tuple{comm::F("A", &Item::A), comm::F("B", &Item::B)}; }
};

class NatsReply : public ::testing::Test {
 protected:
  void SetUp() override { bus = Connect(StackNatsUrl()); }
  std::shared_ptr<comm::NatsBus> bus;
};

TEST_F(NatsReply, TwoBusesShareTheQueueGroup) {
  std::string subject = UniqueName("shared");
  auto other = Connect(StackNatsUrl());
  std::atomic<int> first{0}, second{0};
  auto make = [&](std::atomic<int>& n) {
    // Only the counter is captured by reference; the subject is used while building the replyer,
    // not inside the handler.
    return comm::MakeReplyer<int64_t>(subject, [&n](natsMsg*, int64_t& v) -> comm::AnyValue {
      ++n;
      return v * 2;
    });
  };
  bus->AddReplyers({make(first)});
  other->AddReplyers({make(second)});
  StartRun(bus);
  StartRun(other);

  auto asker = Connect(StackNatsUrl());
  for (int64_t i = 0; i < 40; ++i) {
    int64_t got = 0;
    ASSERT_FALSE(asker->Request(subject, i, 2s, &got));
    EXPECT_EQ(got, 2 * i);
  }
  // Leaves time for stray deliveries to be counted. If both buses received each request, the sum
  // would be 80 instead of 40.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first + second, 40);
  // The server picks a queue group member at random, so 40 requests practically always reach both.
  EXPECT_GT(first.load(), 0);
  EXPECT_GT(second.load(), 0);
}

TEST_F(NatsReply, UndecodableRequestIsTerminated) {
  std::string subject = UniqueName("term");
  std::atomic<int> calls{0};
  bus->AddReplyers({comm::MakeReplyer<Item>(subject, [&](natsMsg*, Item&) -> comm::AnyValue {
    ++calls;
    return std::string("called");
  })});
  StartRun(bus);
  OutputCapture out;

  // The two requests fail differently: this one is not JSON at all, the next is valid JSON of the
  // wrong type. Neither reaches the handler, and each prints both lines, hence the counts of 2.
  EXPECT_EQ(RawRequest(*bus, subject, "not json"), "+TERM");
  Item ignored;
  comm::Error err = bus->RequestApi(subject, std::string("a string is not an Item"), 2s, &ignored);
  ASSERT_TRUE(err);
  // The reply "+TERM" is not a JSON envelope, so RequestApi reports a decoding error.
  EXPECT_NE(err.Message().find("JSON"), std::string::npos) << err.Message();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(out.Count("work msg err\n"), 2u);
  EXPECT_EQ(out.Count("replay for  " + subject + "\n"), 2u);
}

TEST_F(NatsReply, Cb2EnvelopeForms) {
  // One handler answer with the raw envelope it must produce and what RequestApi must make of it.
  // An out of {"keep", 1} means that the caller's object stays untouched.
  struct Case {
    std::string name;
    std::function<comm::Result<comm::AnyValue>()> answer;
    std::string envelope;
    std::string requestApiError;  // empty: success
    Item out;
  };
  // Result is JSON text inside a JSON string, so its quotes are escaped once more. An answer with
  // neither value nor error is still a success and carries the text null, which leaves the target
  // unchanged.
  std::vector<Case> cases = {
      {"value", [] { return comm::Result<comm::AnyValue>{Item{"x", 7}, {}}; },
       R"({"ErrorNo":200,"ErrorDesc":"","Result":"{\"A\":\"x\",\"B\":7}"})", "", Item{"x", 7}},
      {"error", [] { return comm::Result<comm::AnyValue>{{}, comm::Error("no such \"thing\"")}; },
       R"({"ErrorNo":400,"ErrorDesc":"no such \"thing\"","Result":""})", "no such \"thing\"", Item{"keep", 1}},
      {"neither", [] { return comm::Result<comm::AnyValue>{}; }, R"({"ErrorNo":200,"ErrorDesc":"","Result":"null"})",
       "", Item{"keep", 1}},
  };
  std::vector<std::string> subjects;
  for (const auto& c : cases) {
    subjects.push_back(UniqueName(c.name));
    // The handler gets its own copy because the running bus outlives the cases vector.
    auto answer = c.answer;
    bus->AddReplyers({comm::MakeReplyer2<Item>(subjects.back(), [answer](natsMsg*, Item&) { return answer(); })});
  }
  StartRun(bus);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    OutputCapture out;
    EXPECT_EQ(RawRequest(*bus, subjects[i], "{}"), cases[i].envelope);
    Item out_item{"keep", 1};
    comm::Error err = bus->RequestApi(subjects[i], Item{}, 2s, &out_item);
    if (cases[i].requestApiError.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), cases[i].requestApiError);
      // RawRequest and RequestApi have each triggered the handler once by now; the request without
      // a target further down would raise the count to 3.
      EXPECT_EQ(out.Count("error reply for " + subjects[i] + " <nil>\n"), 2u);
    }
    EXPECT_EQ(out_item.A, cases[i].out.A);
    EXPECT_EQ(out_item.B, cases[i].out.B);
    // Absent out: the envelope alone decides.
    EXPECT_EQ(static_cast<bool>(bus->RequestApi(subjects[i], Item{}, 2s)), !cases[i].requestApiError.empty());
  }
}

TEST_F(NatsReply, EntityKeepsFieldsALaterRequestOmits) {
  std::string subject = UniqueName("reuse");
  bus->AddReplyers({comm::MakeReplyer<Item>(subject, [](natsMsg*, Item& e) -> comm::AnyValue { return e; })});
  StartRun(bus);
  EXPECT_EQ(RawRequest(*bus, subject, R"({"A":"first","B":2})"), R"({"A":"first","B":2})");
  // The second request omits A and writes b in lower case. The reply still has A from the first,
  // so the decoded entity is reused between requests and keys match regardless of case.
  EXPECT_EQ(RawRequest(*bus, subject, R"({"b":3})"), R"({"A":"first","B":3})");
}

TEST_F(NatsReply, CbWinsOverCb2AndNoValueSendsNoReply) {
  std::string both = UniqueName("both");
  std::string silent = UniqueName("silent");
  auto r = comm::MakeReplyer<Item>(both, [](natsMsg*, Item&) -> comm::AnyValue { return std::string("cb"); });
  // Both callbacks are set on one replyer, and the answer "cb" shows which one is used.
  r->Cb2 = [](natsMsg*, comm::AnyEntity&) { return comm::Result<comm::AnyValue>{std::string("cb2"), {}}; };
  bus->AddReplyers({r, comm::MakeReplyer<Item>(silent, [](natsMsg*, Item&) -> comm::AnyValue { return {}; })});
  StartRun(bus);
  EXPECT_EQ(RawRequest(*bus, both, "{}"), "\"cb\"");
  natsStatus status = NATS_OK;
  // RawRequest returns an empty string for a timeout and for an empty reply alike, so the status
  // has to tell them apart. The short timeout keeps the expected wait brief.
  EXPECT_EQ(RawRequest(*bus, silent, "{}", 300, &status), "");
  EXPECT_EQ(status, NATS_TIMEOUT);
}

TEST_F(NatsReply, UnencodableValueAnswersEmptyAndMissingReplyIsReported) {
  std::string nan = UniqueName("nan");
  std::string noreply = UniqueName("noreply");
  std::atomic<int> calls{0};
  bus->AddReplyers(
      {comm::MakeReplyer<Item>(nan, [](natsMsg*, Item&) -> comm::AnyValue { return std::nan(""); }),
       comm::MakeReplyer<Item>(noreply, [&](natsMsg*, Item&) -> comm::AnyValue {
         ++calls;
         return std::string("lost");
       })});
  StartRun(bus);
  OutputCapture out;
  // Starts as an error so that NATS_OK below must come from the call: an empty reply did arrive.
  natsStatus status = NATS_ERR;
  EXPECT_EQ(RawRequest(*bus, nan, "{}", 2000, &status), "");
  EXPECT_EQ(status, NATS_OK);
  EXPECT_EQ(out.Count("error reply for " + nan + " NaN\n"), 1u);

  // A plain publish carries no reply subject. The handler still runs, but its answer has nowhere
  // to go and is reported; the wait is needed because Publish returns before the handler is done.
  ASSERT_FALSE(bus->Publish(noreply, "{}"));
  ASSERT_TRUE(out.WaitFor("error reply2 for " + noreply + " lost\n"));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(NatsReply, FailureInsideTheHandlerIsCaught) {
  std::string subject = UniqueName("throw");
  bus->AddReplyers({comm::MakeReplyer<Item>(subject, [](natsMsg*, Item& e) -> comm::AnyValue {
    if (e.A == "boom") throw std::runtime_error("exploded");
    return e.A;
  })});
  StartRun(bus);
  OutputCapture out;
  natsStatus status = NATS_OK;
  // The handler throws before answering, so the requester sees only a timeout.
  RawRequest(*bus, subject, R"({"A":"boom"})", 300, &status);
  EXPECT_EQ(status, NATS_TIMEOUT);
  EXPECT_EQ(out.Count("catch error  exploded\n"), 1u);
  // A further answer proves that the subscription survived the exception.
  EXPECT_EQ(RawRequest(*bus, subject, R"({"A":"fine"})"), "\"fine\"");
}

TEST_F(NatsReply, RequestDecodesTheRawReplyAndReportsClientErrors) {
  std::string subject = UniqueName("raw");
  auto sub = bus->Subscribe(subject, [this](natsMsg* m) {
    // This subscriber answers with a bare object instead of an envelope, which Request decodes
    // directly; the unknown key "extra" is ignored.
    std::string reply = R"({"A":"raw","extra":1})";
    natsConnection_Publish(bus->Connection(), natsMsg_GetReply(m), reply.data(), static_cast<int>(reply.size()));
  });
  ASSERT_FALSE(sub.err);
  Item out;
  ASSERT_FALSE(bus->Request(subject, Item{"q", 1}, 2s, &out));
  EXPECT_EQ(out.A, "raw");
  EXPECT_TRUE(bus->Request(subject, Item{}, 2s, nullptr));  // nowhere to decode into

  comm::Error none = bus->Request(UniqueName("nobody"), Item{}, 2s, &out);
  ASSERT_TRUE(none);
  comm::Error noneApi = bus->RequestApi(UniqueName("nobody"), Item{}, 2s);
  ASSERT_TRUE(noneApi);
  // With no subscriber, both calls must pass on the same client error.
  EXPECT_EQ(none.Message(), noneApi.Message());
}

TEST_F(NatsReply, SubscribeAndPublishCarryBytesUnchanged) {
  std::string subject = UniqueName("plain");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto [sub, err] = bus->Subscribe(subject, [&](natsMsg* m) {
    std::lock_guard lock(mu);
    got.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    cv.notify_all();
  });
  ASSERT_FALSE(err);
  ASSERT_NE(sub, nullptr);
  // The explicit length of 9 is one control byte plus the eight characters of "not json".
  ASSERT_FALSE(bus->Publish(subject, std::string("\x01not json", 9)));
  ASSERT_FALSE(bus->PublishObj(subject, Item{"<a>", 5}));
  // NaN has no JSON form, yet the call succeeds and an empty message is delivered.
  ASSERT_FALSE(bus->PublishObj(subject, std::nan("")));
  std::unique_lock lock(mu);
  // The predicate covers messages that arrived before the wait began.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 3; }));
  EXPECT_EQ(got[0], std::string("\x01not json", 9));
  EXPECT_EQ(got[1], R"({"A":"\u003ca\u003e","B":5})");
  EXPECT_EQ(got[2], "");
}

TEST(NatsRequestPackApi, PackSubjectBodyAndDefaults) {
  PrivateNats server;  // the pack subjects are fixed names
  auto bus = Connect(server.Url());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // Subscribes a canned responder that records each request before answering. Subject and reply
  // are captured by value since they are gone when serve returns.
  auto serve = [&](const std::string& subject, std::string reply) {
    auto [sub, err] = bus->Subscribe(subject, [&, subject, reply](natsMsg* m) {
      {
        std::lock_guard lock(mu);
        // Recording before the reply is published guarantees that the entry exists once the
        // request returns.
        seen.emplace_back(subject, std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))));
      }
      natsConnection_Publish(bus->Connection(), natsMsg_GetReply(m), reply.data(), static_cast<int>(reply.size()));
    });
    ASSERT_FALSE(err);
  };
  const std::string served = R"({"ErrorNo":200,"ErrorDesc":"","Result":"{\"A\":\"served\"}"})";
  serve("comm.pack.public.api", served);
  serve("p1.pack.public.api", served);
  serve("p2.pack.public.api", R"({"ErrorNo":500,"ErrorDesc":"refused","Result":""})");
  // The flush waits for the server to process the subscriptions, so the first request cannot
  // overtake them.
  natsConnection_Flush(bus->Connection());

  struct Case {
    std::string name;
    std::optional<comm::RequestOptions> options;
    std::string subject;
    std::string timeout;
    std::string error;
  };
  // Timeouts are expected in nanoseconds: 2 s becomes 2000000000. A missing options object and a
  // zero timeout both give the default of 5 s, or 5000000000, and an empty pack name selects
  // "comm".
  std::vector<Case> cases = {
      {"defaults", std::nullopt, "comm.pack.public.api", "5000000000", ""},
      {"pack, zero timeout", comm::RequestOptions{{}, {}, "p1"}, "p1.pack.public.api", "5000000000", ""},
      {"own timeout", comm::RequestOptions{std::chrono::seconds(2), {}, ""}, "comm.pack.public.api", "2000000000", ""},
      {"refused", comm::RequestOptions{{}, {}, "p2"}, "p2.pack.public.api", "5000000000", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Item out{"before", 0};
    comm::Error err = bus->RequestPackApi("svc.op", Item{"x", 1}, &out, c.options ? &*c.options : nullptr);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.subject);
    EXPECT_EQ(seen[0].second, R"({"Payload":{"A":"x","B":1},"Subject":"svc.op","Timeout":)" + c.timeout + "}");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out.A, "served");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      // A refused request leaves the target as it was.
      EXPECT_EQ(out.A, "before");
    }
  }
}

}  // namespace
