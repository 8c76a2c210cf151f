/*
 * Parses stream addresses, and registers for or publishes messages either on this bus's streams or
 * through a pack service. PullMessage records a watcher and PullPackMessage a replyer, in lists
 * guarded by mu, and neither subscribes here; PullPackMessage also asks the pack to forward
 * messages to the replyer's subject. PushMessage publishes to JetStream itself and creates a
 * missing stream, while PushPackMessage hands the payload to the pack in a request and waits for
 * its answer.
 */
#include "comm/nats_stream.h"

#include <chrono>

#include "comm/nats_watcher.h"
#include "comm/output.h"

namespace comm {

namespace {

constexpr auto kPackRequestTimeout = std::chrono::seconds(5);
constexpr double kMinPackAckWaitMinute = 0.1;

// The lines every stream operation prints once it has succeeded: 23 dashes,
// the operation's name, 37 dashes, then the pack (pack operations only) and
// the address with its pieces.
void PrintStreamLines(std::string_view operation, const std::string* pack, const std::string& streamAndTopic,
                      const StreamAddress& addr) {
  Println(std::string(23, '-') + std::string(operation) + std::string(37, '-'));
  if (pack) Println("pack:", *pack);
  Println("streamAndTopic:", streamAndTopic);
  Println("streamName:", addr.Stream);
  Println("topic:", addr.Subject);
}

// The generic form of a decoded message: every number a 64-bit float.
void NumbersToFloat(boost::json::value& v) {
  // Works in place, down through nested arrays and objects. Integers beyond 2^53 can lose
  // precision: 9007199254740993 becomes 9007199254740992.
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) NumbersToFloat(e);
      break;
    case boost::json::kind::object:
      for (auto& member : v.get_object()) NumbersToFloat(member.value());
      break;
    default:
      break;
  }
}

}  // namespace

Error RegisteredError(const std::string& subject) {
  return Error(Sprintf("pack message Subject %s has registered", subject.c_str()));
}

// A durable name must not contain a dot: "order.paid" becomes "order-paid-queue", the same name
// that "order-paid" gives.
std::string QueueFromSubject(const std::string& subject) {
  std::string queue = subject;
  for (char& c : queue) {
    if (c == '.') c = '-';
  }
  return queue + "-queue";
}

Result<StreamAddress> CutStreamAddress(const std::string& streamAndTopic) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t hash = streamAndTopic.find('#', start);
    pieces.push_back(streamAndTopic.substr(start, hash - start));
    if (hash == std::string::npos) break;
    start = hash + 1;
  }
  if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty()) {
    return {{}, Error("streamAndTopic should like stream#topic")};
  }
  // A third piece counts even when empty: "s#a.b" gets "a-b-queue", but "s#a.b#" gets an empty
  // queue, which WatchStream treats as no durable name.
  StreamAddress addr{pieces[0], pieces[1], pieces.size() >= 3 ? pieces[2] : QueueFromSubject(pieces[1])};
  return {std::move(addr), {}};
}

std::string PackPushSubject(const std::string& pack) { return Sprintf("%s.%s", pack.c_str(), "pack.public.message"); }
std::string PackPullSubject(const std::string& pack) { return Sprintf("%s.%s", pack.c_str(), "pack.pull.message"); }
// The whole address becomes part of the subject: "comm" and "s#a.b" give "comm#s#a.b". Requests
// must use this text unchanged to reach the replyer.
std::string PackCallbackSubject(const std::string& pack, const std::string& streamAndTopic) {
  return Sprintf("%s#%s", pack.c_str(), streamAndTopic.c_str());
}

Error NatsBus::PullMessage(const std::string& streamAndTopic, WatcherCallback callback) {
  auto [addr, err] = CutStreamAddress(streamAndTopic);
  if (err) return err;

  auto w = std::make_shared<NatsStreamWather>();
  w->Stream = addr.Stream;
  w->Topic = addr.Subject;
  w->Queue = addr.Queue;
  w->Entity = MakeEntity<boost::json::value>();
  if (callback) {
    // WatchStream decodes the message into Entity and calls this under the watcher's lock, so the
    // numbers can be changed in place before the callback sees them.
    w->Cb = [callback](natsMsg* m, AnyEntity& e) {
      NumbersToFloat(e.Get<boost::json::value>());
      callback(m, e);
    };
  }
  {
    std::lock_guard lock(mu);
    for (const auto& x : streamWacther) {
      if (SameWatcher(*x, *w)) return RegisteredError(streamAndTopic);
    }
    streamWacther.push_back(w);
  }
  PrintStreamLines("pullMessage", nullptr, streamAndTopic, addr);
  return {};
}

Error NatsBus::PushMessage(const std::string& streamAndTopic, const AnyValue& data, const jsPubOptions* opts) {
  auto [addr, err] = CutStreamAddress(streamAndTopic);
  if (err) return err;
  auto [json, jerr] = data.Json();
  if (jerr) return jerr;
  auto [js, jsErr] = JetStream();
  if (jsErr) return jsErr;
  // A lookup error of whatever kind is taken as a missing stream. A stream that is found is left
  // as configured.
  if (StreamLookup(js.get(), addr.Stream)) {
    if (Error add = AddWorkQueueStream(js.get(), addr.Stream, addr.Subject)) return add;
    if (Error again = StreamLookup(js.get(), addr.Stream)) return again;
  }

  jsPubOptions po;
  // The call takes a non-const pointer, so the caller's options are copied; null asks for the
  // defaults.
  if (opts != nullptr) po = *opts;
  // Reports only whether the client accepted the message; the server's acknowledgement comes
  // later.
  Error pubErr = NatsStatusError(js_PublishAsync(js.get(), addr.Subject.c_str(), json.data(),
                                                 static_cast<int>(json.size()), opts != nullptr ? &po : nullptr));
  PrintStreamLines("pushMessage", nullptr, streamAndTopic, addr);
  return pubErr;
}

Error NatsBus::PushPackMessage(const std::string& streamAndTopic, const AnyValue& payload,
                               const RequestOptions* options) {
  std::string pack = "comm";
  Duration timeout = kPackRequestTimeout;
  std::vector<boost::json::value> pubOpts;
  if (options != nullptr) {
    if (!options->DeployPack.empty()) pack = options->DeployPack;
    if (options->Timeout.count() > 0) timeout = options->Timeout;
    if (!options->PubOpts.empty()) pubOpts = options->PubOpts;
  }
  auto [addr, err] = CutStreamAddress(streamAndTopic);
  if (err) return err;

  // The queue piece is left out because it names a consumer and has no part in publishing.
  ReqStreamApi body{Sprintf("%s#%s", addr.Stream.c_str(), addr.Subject.c_str()), payload, std::move(pubOpts)};
  if (Error reqErr = RequestApi(PackPushSubject(pack), AnyValue(std::move(body)), timeout)) return reqErr;

  PrintStreamLines("pushPackMessage", &pack, streamAndTopic, addr);
  return {};
}

Error NatsBus::PullPackMessage(const std::string& pack, const std::string& streamAndTopic, double ackWaitMinute,
                               PackMessageCallback callback) {
  if (pack.empty()) return Error("pack 不能为空");
  auto [addr, err] = CutStreamAddress(streamAndTopic);
  if (err) return err;
  const std::string callbackSubject = PackCallbackSubject(pack, streamAndTopic);
  // The negated comparison catches NaN as well: 0.05 and NaN both become 0.1 minute, which is six
  // seconds.
  if (!(ackWaitMinute >= kMinPackAckWaitMinute)) ackWaitMinute = kMinPackAckWaitMinute;

  auto r = std::make_shared<NatsMsgReplyer>();
  r->Subject = callbackSubject;
  r->Entity = MakeEntity<Bytes>();
  r->Timeout = MinutesDuration(ackWaitMinute);
  r->Cb2 = [callback](natsMsg*, AnyEntity& e) -> Result<AnyValue> {
    auto [resp, cbErr] = callback(e.Get<Bytes>());
    // A null answer becomes an empty value. An error is sent as a 400 envelope, so PackProxy does
    // not acknowledge even if resp says CanAck.
    return {resp ? AnyValue(resp) : AnyValue(), cbErr};
  };
  {
    std::lock_guard lock(mu);
    for (const auto& x : replyers) {
      if (x->Subject == callbackSubject) return RegisteredError(streamAndTopic);
    }
    // Recorded before the pack is asked, so the entry exists by the time this registration can
    // bring messages.
    replyers.push_back(r);
  }

  // The pack service's answer is not read.
  ReqPullPackMessageApi reg{streamAndTopic, "", ackWaitMinute, callbackSubject};
  (void)RequestApi(PackPullSubject(pack), AnyValue(std::move(reg)), kPackRequestTimeout);

  PrintStreamLines("pullPackMessage", &pack, streamAndTopic, addr);
  return {};
}

}  // namespace comm
