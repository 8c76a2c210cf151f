// Pack messages: the requests the library sends, and the whole road through
// the vorl-pack service against the stack's nats-server.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "comm/json.h"
#include "comm/nats.h"
#include "comm/nats_stream.h"
#include "tests/comm/nats_fixture.h"
#include "tests/comm/nats_stream_fixture.h"
#include "tests/support/servers.h"
#include "tools/pack/pack_service.h"

#ifndef VORL_PACK_BIN
#error "VORL_PACK_BIN must name the vorl-pack binary"
#endif

using namespace std::chrono_literals;

namespace {

const std::string kPushPackSeparator =
    "-----------------------pushPackMessage-------------------------------------\n";
const std::string kPullPackSeparator =
    "-----------------------pullPackMessage-------------------------------------\n";

// vorl-pack serving `pack`, with the same server as local and remote bus.
class PackService {
 public:
  PackService(const std::string& url, const std::string& pack) : child({VORL_PACK_BIN, url, url, pack}) {
    auto probe = Connect(url);
    // Both replyers answer a malformed request with the address refusal once subscribed.
    for (const std::string& subject : {comm::PackPushSubject(pack), comm::PackPullSubject(pack)}) {
      bool up = Eventually([&] {
        comm::Error err = probe->RequestApi(subject, comm::ReqStreamApi{}, 200ms);
        return err && err.Message() == "streamAndTopic should like stream#topic";
      });
      if (!up) {
        ADD_FAILURE() << "vorl-pack does not answer on " << subject << "; its output:\n" << child.Output();
        throw std::runtime_error("vorl-pack not ready");
      }
    }
  }
  ChildProcess child;
};

// What this process printed from `separator` on (all of it when it is not
// there): the closing lines of a connection that ended earlier in this
// process may still come ahead of a block.
std::string PrintedFrom(const std::string& printed, const std::string& separator) {
  const size_t at = printed.find(separator);
  return at == std::string::npos ? printed : printed.substr(at);
}

comm::RequestOptions Deploy(const std::string& pack, comm::Duration timeout = {}) {
  comm::RequestOptions o;
  o.DeployPack = pack;
  o.Timeout = timeout;
  return o;
}

TEST(PushPackMessage, ThroughThePackServiceTheRecordLandsInTheStream) {
  const std::string url = StackNatsUrl();
  const std::string pack = UniqueName("pack");
  PackService svc(url, pack);
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("packpush");
  js.Own(stream);
  const std::string topic = stream + ".t";
  Sniffer requests(url, comm::PackPushSubject(pack));

  auto opts = Deploy(pack);
  ASSERT_FALSE(bus->PushPackMessage(stream + "#" + topic + "#billing", Order{"pk", 7}, &opts));
  ASSERT_TRUE(requests.WaitCount(1));
  EXPECT_EQ(boost::json::parse(requests.Msgs()[0].data),
            boost::json::parse(R"({"Subject":")" + stream + "#" + topic +
                               R"(","Payload":{"Id":"pk","Qty":7},"PubOpts":[]})"));
  EXPECT_EQ(PrintedFrom(out.All(), kPushPackSeparator), kPushPackSeparator + "pack: " + pack + "\nstreamAndTopic: " +
                                                          stream + "#" + topic + "#billing\nstreamName: " + stream +
                                                          "\ntopic: " + topic + "\n");
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 1));
  EXPECT_EQ(js.StreamMsg(stream, 1), std::make_pair(comm::ToJson(Order{"pk", 7}).value, topic));

  // Publish options reach the stream: a repeated message id is dropped.
  opts.PubOpts = {boost::json::parse(R"({"MsgId":"same"})")};
  ASSERT_FALSE(bus->PushPackMessage(stream + "#" + topic, Order{"a", 1}, &opts));
  ASSERT_FALSE(bus->PushPackMessage(stream + "#" + topic, Order{"b", 2}, &opts));
  opts.PubOpts.clear();
  ASSERT_FALSE(bus->PushPackMessage(stream + "#" + topic, Order{"c", 3}, &opts));
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 3));
  EXPECT_EQ(js.StreamMsg(stream, 2).first, comm::ToJson(Order{"a", 1}).value);
  EXPECT_EQ(js.StreamMsg(stream, 3).first, comm::ToJson(Order{"c", 3}).value);
}

TEST(PushPackMessage, TheServiceErrorBecomesTheCallersError) {
  const std::string url = StackNatsUrl();
  const std::string pack = UniqueName("pack");
  PackService svc(url, pack);
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("packbad");
  js.Own(stream);

  auto opts = Deploy(pack);
  opts.PubOpts = {boost::json::parse(R"({"MsgId":5})")};
  comm::Error err = bus->PushPackMessage(stream + "#t", Order{"x", 1}, &opts);
  ASSERT_TRUE(err);
  auto [merged, want] = pack::MergePubOpts(opts.PubOpts);
  ASSERT_TRUE(want);
  EXPECT_EQ(err.Message(), want.Message());
  EXPECT_EQ(out.Count(kPushPackSeparator), 0u);
  EXPECT_FALSE(js.Stream(stream));

  err = bus->PushPackMessage("nohash", Order{}, &opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "streamAndTopic should like stream#topic");
}

TEST(PushPackMessage, DefaultAndOverriddenSubjectsAndTimeouts) {
  const std::string url = StackNatsUrl();
  auto bus = Connect(url);
  struct Case {
    std::optional<comm::RequestOptions> options;
    std::string subject;
    std::chrono::milliseconds timeout;
  };
  const std::string p1 = UniqueName("p1"), p2 = UniqueName("p2");
  const Case cases[] = {
      {std::nullopt, "comm.pack.public.message", 5s},
      {Deploy(p1), p1 + ".pack.public.message", 5s},
      {Deploy(p2, 1s), p2 + ".pack.public.message", 1s},
  };
  // A listener that never answers: each request waits out its time-out.
  std::vector<std::unique_ptr<Sniffer>> listeners;
  for (const auto& c : cases) listeners.push_back(std::make_unique<Sniffer>(url, c.subject));
  const std::string stream = UniqueName("packto");
  std::vector<std::future<std::pair<comm::Error, std::chrono::steady_clock::duration>>> calls;
  for (const auto& c : cases) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto start = std::chrono::steady_clock::now();
      comm::Error err = bus->PushPackMessage(stream + "#t#q", Order{"to", 1}, c.options ? &*c.options : nullptr);
      return std::make_pair(err, std::chrono::steady_clock::now() - start);
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].subject);
    auto [err, took] = calls[i].get();
    EXPECT_TRUE(err);
    EXPECT_GE(took, cases[i].timeout - 50ms);
    if (cases[i].timeout < 5s) {
      EXPECT_LT(took, 4s);
    }
    bool seen = false;
    for (const auto& m : listeners[i]->Msgs()) {
      auto body = boost::json::parse(m.data).as_object();
      if (body.at("Subject").as_string() != stream + "#t") continue;
      seen = true;
      EXPECT_EQ(body.at("Payload"), boost::json::parse(R"({"Id":"to","Qty":1})"));
      EXPECT_EQ(body.at("PubOpts"), boost::json::array());
    }
    EXPECT_TRUE(seen);
  }
}

TEST(PullPackMessage, ThroughThePackServiceUntilTheCallbackAcknowledges) {
  const std::string url = StackNatsUrl();
  const std::string pack = UniqueName("pack");
  PackService svc(url, pack);
  auto bus = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("packpull");
  js.Own(stream);
  const std::string topic = stream + ".t";
  const std::string address = stream + "#" + topic;
  const std::string callbackSubject = pack + "#" + address;
  Sniffer registrations(url, comm::PackPullSubject(pack));
  Sniffer proxied(url, callbackSubject);

  // Not yet, then an error, then yes.
  std::mutex mu;
  std::vector<comm::Bytes> seen;
  auto callback = [&](comm::Bytes& data) -> comm::Result<std::shared_ptr<comm::RespPackMessage>> {
    size_t n;
    {
      std::lock_guard lock(mu);
      seen.push_back(data);
      n = seen.size();
    }
    if (n == 1) return {std::make_shared<comm::RespPackMessage>(), {}};
    if (n == 2) return {nullptr, comm::Error("not now")};
    auto yes = std::make_shared<comm::RespPackMessage>();
    yes->CanAck = true;
    return {yes, {}};
  };
  ASSERT_FALSE(bus->PullPackMessage(pack, address, 0, callback));
  EXPECT_EQ(PrintedFrom(out.All(), kPullPackSeparator), kPullPackSeparator + "pack: " + pack + "\nstreamAndTopic: " + address +
                                    "\nstreamName: " + stream + "\ntopic: " + topic + "\n");
  ASSERT_TRUE(registrations.WaitCount(1));
  EXPECT_EQ(boost::json::parse(registrations.Msgs()[0].data),
            boost::json::parse(R"({"Subject":")" + address + R"(","Pack":"","AckWaitMinute":0.1,"SubjectCallBack":")" +
                               callbackSubject + R"("})"));

  // A second registration of the same address is refused and sends nothing.
  comm::Error dup = bus->PullPackMessage(pack, address, 1, callback);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "pack message Subject " + address + " has registered");
  ASSERT_FALSE(bus->Publish(comm::PackPullSubject(pack), "marker"));
  ASSERT_TRUE(registrations.WaitCount(2));
  EXPECT_EQ(registrations.Msgs()[1].data, "marker");

  StartRun(bus);
  const std::string queue = comm::QueueFromSubject(topic);
  ASSERT_TRUE(Eventually([&] { return js.Consumer(stream, queue) != nullptr; }));
  EXPECT_EQ(js.Consumer(stream, queue)->Config->AckWait, 6'000'000'000);

  auto opts = Deploy(pack);
  ASSERT_FALSE(bus->PushPackMessage(address, Order{"pp", 5}, &opts));
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return seen.size() >= 3;
      },
      40s));
  ASSERT_TRUE(js.WaitStreamMsgs(stream, 0));

  const std::string json = comm::ToJson(Order{"pp", 5}).value;
  const comm::Bytes bytes(json.begin(), json.end());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s, bytes);
  }
  ASSERT_TRUE(proxied.WaitCount(3));
  for (const auto& m : proxied.Msgs()) EXPECT_EQ(m.data, "\"" + comm::Base64Encode(json) + "\"");

  std::string log = svc.child.Output();
  for (const char* line : {"meta NumDelivered 1 ", "meta NumDelivered 2 ", "meta NumDelivered 3 ",
                           "calling back error => <nil> false\n", "calling back error => not now false\n",
                           "calling back error => <nil> true\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
  }
  EXPECT_NE(log.find("proxy message coming " + topic + " " + stream + " " + queue + " calling=> " +
                     callbackSubject + " timeout minut 0.1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("meta NumDelivered 4 "), std::string::npos) << log;
}

TEST(PullPackMessage, Refusals) {
  auto bus = Connect(StackNatsUrl());
  auto none = [](comm::Bytes&) -> comm::Result<std::shared_ptr<comm::RespPackMessage>> { return {}; };
  comm::Error err = bus->PullPackMessage("", "s#t", 1, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pack 不能为空");
  err = bus->PullPackMessage(UniqueName("pack"), "s#", 1, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "streamAndTopic should like stream#topic");
}

TEST(CreateRemotePackMessageWatcher, NeedsARunningBusAndRefusesDuplicates) {
  const std::string url = StackNatsUrl();
  auto remote = Connect(url);
  auto local = Connect(url);
  JsProbe js(url);
  OutputCapture out;
  const std::string stream = UniqueName("remote");
  js.Own(stream);
  comm::ReqPullPackMessageApi req{stream + "#" + stream + ".t#orders", "", 0.5, "p#" + stream};

  comm::Error err = remote->CreateRemotePackMessageWatcher(req, local);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remote bus is not running");

  StartRun(remote);
  EXPECT_EQ(out.Count("Watching Stream  " + stream), 0u);

  comm::ReqPullPackMessageApi bad = req;
  bad.Subject = stream;
  err = remote->CreateRemotePackMessageWatcher(bad, local);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "streamAndTopic should like stream#topic");

  ASSERT_FALSE(remote->CreateRemotePackMessageWatcher(req, local));
  EXPECT_TRUE(out.WaitFor("Watching Stream succ=> " + stream + " " + stream + ".t orders\n"));
  auto ci = js.Consumer(stream, "orders");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Config->AckWait, 30'000'000'000);

  err = remote->CreateRemotePackMessageWatcher(req, local);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pack message Subject " + req.Subject + " has registered");
  EXPECT_EQ(out.Count("Watching Stream  " + stream), 1u);
}

}  // namespace
