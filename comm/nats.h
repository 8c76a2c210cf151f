#pragma once

// The bus: one NATS connection with its run loop, request/reply, remote
// configuration and the data-source factories, streams and pack messages.
//
// Messages reach callbacks as the client's natsMsg*, valid for the duration
// of the call only. "Entity" values are AnyEntity (comm/any_value.h): a record
// of the registrant's type, shared and reused by every message; "a value of
// any type" is AnyValue, whose empty state means "no value".

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/any_value.h"
#include "comm/context.h"
#include "comm/error.h"
#include "comm/hand_off.h"
#include "comm/json.h"
#include "comm/time.h"

namespace comm {

struct NatsStreamWather;       // comm/nats_watcher.h
struct RespPackMessage;        // pack messages
struct ReqPullPackMessageApi;  // pack messages
class RedisClient;             // comm/redis_client.h
struct MongoDB;                // comm/nats_config_mongo.h

using WatcherCallback = std::function<void(natsMsg* msg, AnyEntity& entity)>;
using WatcherCallback2 = std::function<void(natsMsg* msg)>;
using StartStreamWatcherHandle = std::function<Error(std::shared_ptr<NatsStreamWather>)>;
// Returns the reply value; an empty AnyValue sends no reply.
using ReplyerHandle = std::function<AnyValue(natsMsg* msg, AnyEntity& entity)>;
// Returns the reply value and an error; wrapped in a NatsResponse.
using ReplyerHandle2 = std::function<Result<AnyValue>(natsMsg* msg, AnyEntity& entity)>;
using PackMessageCallback = std::function<Result<std::shared_ptr<RespPackMessage>>(Bytes& entity)>;
// Handler of a plain subscription: the message exactly as it arrived.
using MsgHandler = std::function<void(natsMsg* msg)>;

struct NatsTopicWather {
  std::string Topic;
  WatcherCallback Cb;
};

// The reply envelope.
struct NatsResponse {
  int64_t ErrorNo = 0;
  std::string ErrorDesc;
  std::string Result;

  static constexpr std::string_view kTypeName = "comm.NatsResponse";
  static constexpr auto Fields() {
    return std::tuple{F("ErrorNo", &NatsResponse::ErrorNo), F("ErrorDesc", &NatsResponse::ErrorDesc),
                      F("Result", &NatsResponse::Result)};
  }
};

struct NatsMsgReplyer {
  std::string Subject;
  std::shared_ptr<AnyEntity> Entity;
  bool Exported = false;
  Duration Timeout{};
  ReplyerHandle Cb;
  ReplyerHandle2 Cb2;

  // Serialises the handling of this replyer across all its subscriptions.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// A replyer whose callbacks see the typed record T.
template <class T>
std::shared_ptr<NatsMsgReplyer> MakeReplyer(std::string subject,
                                            std::function<AnyValue(natsMsg*, T&)> cb,
                                            std::shared_ptr<TypedEntity<T>> entity = MakeEntity<T>()) {
  auto r = std::make_shared<NatsMsgReplyer>();
  r->Subject = std::move(subject);
  r->Entity = entity;
  if (cb) r->Cb = [cb](natsMsg* m, AnyEntity& e) { return cb(m, e.Get<T>()); };
  return r;
}
template <class T>
std::shared_ptr<NatsMsgReplyer> MakeReplyer2(std::string subject,
                                             std::function<Result<AnyValue>(natsMsg*, T&)> cb2,
                                             std::shared_ptr<TypedEntity<T>> entity = MakeEntity<T>()) {
  auto r = std::make_shared<NatsMsgReplyer>();
  r->Subject = std::move(subject);
  r->Entity = entity;
  if (cb2) r->Cb2 = [cb2](natsMsg* m, AnyEntity& e) { return cb2(m, e.Get<T>()); };
  return r;
}

// The request body of RequestPackApi.
struct ReqPackApi {
  AnyValue Payload;
  std::string Subject;
  Duration Timeout{};

  static constexpr std::string_view kTypeName = "comm.ReqPackApi";
  static constexpr auto Fields() {
    return std::tuple{F("Payload", &ReqPackApi::Payload), F("Subject", &ReqPackApi::Subject),
                      F("Timeout", &ReqPackApi::Timeout)};
  }
};

struct RequestOptions {
  Duration Timeout{};
  // Publish options in the JSON form the pack service reads.
  std::vector<boost::json::value> PubOpts;
  std::string DeployPack;
};

template <class O>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

class NatsBus {
 public:
  ~NatsBus();
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  // The handle stays valid as long as the bus.
  Result<natsSubscription*> Subscribe(const std::string& topic, MsgHandler msg);
  // A subscription in the queue group `queue`: each message goes to one member.
  Result<natsSubscription*> QueueSubscribe(const std::string& topic, const std::string& queue, MsgHandler msg);
  Error Publish(const std::string& topic, std::string_view data);
  Error PublishObj(const std::string& topic, const AnyValue& obj);
  void AddReplyers(std::vector<std::shared_ptr<NatsMsgReplyer>> w);
  void Quit();
  // Runs until Stop; without a Stop, until the process ends.
  void Run();
  // Ends Run: the stream watchers are told to end (the termination
  // context) and Run returns once their threads are joined. The connection
  // stays open.
  void Stop();

  // Request and reply.
  Error Request(const std::string& subject, const AnyValue& data, Duration timeout, JsonOut out);
  Error RequestApi(const std::string& subject, const AnyValue& data, Duration timeout, JsonOut out = {});
  Error RequestPackApi(const std::string& subject, const AnyValue& Payload, JsonOut out = {},
                       const RequestOptions* options = nullptr);

  // Remote configuration and data sources. Options may be of any type; the
  // first Duration among them is the time-out.
  template <class... Opts>
  Result<std::string> RequestConfig(const std::string& key, const Opts&... timoutOption) {
    return requestConfig("request.configer", key, firstDuration(timoutOption...));
  }
  template <class... Opts>
  Result<std::string> RequestConfigDev(const std::string& key, const Opts&... timoutOption) {
    return requestConfig("request.configer.dev", key, firstDuration(timoutOption...));
  }
  // The optional time-outs are accepted and not used.
  template <class... Opts>
  Result<std::shared_ptr<MongoDB>> NewMongoDBFromConfig(const std::string& mongoConfKey, const Opts&...) {
    return newMongoDBFromConfig(false, mongoConfKey);
  }
  template <class... Opts>
  Result<std::shared_ptr<MongoDB>> NewMongoDBFromConfigDev(const std::string& mongoConfKey, const Opts&...) {
    return newMongoDBFromConfig(true, mongoConfKey);
  }
  template <class... Opts>
  Result<std::shared_ptr<RedisClient>> NewRedisFromConfig(const std::string& redisConfKey, const Opts&...) {
    return newRedisFromConfig(false, redisConfKey);
  }
  template <class... Opts>
  Result<std::shared_ptr<RedisClient>> NewRedisFromConfigDev(const std::string& redisConfKey, const Opts&...) {
    return newRedisFromConfig(true, redisConfKey);
  }

  // ---- streams, stream messages and pack messages ----
  Result<std::shared_ptr<jsCtx>> JetStream();
  Result<std::shared_ptr<jsCtx>> CreateStream(const std::string& streamName, const std::string& topic);
  Error WatchStream(ContextPtr ctxTerm, ContextPtr ctxConn, std::shared_ptr<NatsStreamWather> conf);
  Error PullMessage(const std::string& streamAndTopic, WatcherCallback callback);
  Error PushMessage(const std::string& streamAndTopic, const AnyValue& data, const jsPubOptions* opts = nullptr);
  Error PullPackMessage(const std::string& pack, const std::string& streamAndTopic, double ackWaitMinute,
                        PackMessageCallback callback);
  Error PushPackMessage(const std::string& streamAndTopic, const AnyValue& payload,
                        const RequestOptions* options = nullptr);
  Error CreateRemotePackMessageWatcher(const ReqPullPackMessageApi& req, std::shared_ptr<NatsBus> localBus);
  // Whether Run has started: its start hook is set.
  bool Running();
  // ---- end streams ----

  natsConnection* Connection() const { return nc; }
  // Messages the client dropped because a subscription's pending limit was
  // full (a slow consumer); each drop is also printed as one line.
  uint64_t DroppedMessages() const;
  // Called with each batch of drops as it is printed (subject, how many).
  // Set it before messages flow.
  void SetDropHook(std::function<void(const std::string& subject, int64_t dropped)> hook);
  // The connection context that Run holds now; empty before Run.
  ContextPtr ConnContext() const { return connCtx_.Load(); }

 private:
  struct ConnEvents;
  friend Result<std::shared_ptr<NatsBus>> NewNatsBus(const std::string&, int, int,
                                                     std::vector<std::shared_ptr<NatsStreamWather>>);
  friend Result<std::shared_ptr<NatsBus>> NewNatsBus2(const std::string&, int, int,
                                                      std::vector<std::shared_ptr<NatsStreamWather>>,
                                                      std::vector<std::shared_ptr<NatsMsgReplyer>>);
  NatsBus() = default;

  void subscribeReplyer(const std::shared_ptr<NatsMsgReplyer>& r);
  Result<std::string> requestConfig(const char* subject, const std::string& key, Duration timeout);
  Result<std::shared_ptr<MongoDB>> newMongoDBFromConfig(bool dev, const std::string& key);
  Result<std::shared_ptr<RedisClient>> newRedisFromConfig(bool dev, const std::string& key);

  static Duration firstDuration() { return std::chrono::seconds(5); }
  template <class O, class... Rest>
  static Duration firstDuration(const O& o, const Rest&... rest) {
    if constexpr (kIsDuration<O>) {
      return std::chrono::duration_cast<Duration>(o);
    } else {
      return firstDuration(rest...);
    }
  }

  // What the client's event thread hands to Run.
  enum class ConnEvent { kDisconnected, kReconnected, kWatcherEnded };
  // What the client's event thread, and a stream watcher's thread as it
  // ends (to be joined), hand to Run.
  struct BusEvent {
    ConnEvent kind;
    uint64_t watcher = 0;
  };

  natsConnection* nc = nullptr;
  std::shared_ptr<HandOff<BusEvent>> reconnChan;
  std::vector<std::shared_ptr<NatsStreamWather>> streamWacther;
  std::vector<std::shared_ptr<NatsTopicWather>> topicWatcher;
  std::vector<std::shared_ptr<NatsMsgReplyer>> replyers;
  StartStreamWatcherHandle runtimeStartStreamWatcher;
  // Guards streamWacther, replyers and runtimeStartStreamWatcher.
  std::mutex mu;

  std::shared_ptr<ConnEvents> events_;
  ContextCell connCtx_{nullptr};
  // Cancelled on a signal or by Stop; each Run makes one.
  ContextCell termCtx_{nullptr};
  // The stream watchers' threads, each joined by Run once it has ended, the
  // rest when Run ends; guarded by mu.
  struct WatcherThread {
    uint64_t id;
    std::thread thread;
  };
  std::vector<WatcherThread> watcherThreads_;
  uint64_t nextWatcher_ = 0;
  bool stopped_ = false;
  // Set by Stop before it closes the hand-off, which otherwise closes only
  // as the bus goes away; shared, so that Run can read it then.
  std::shared_ptr<std::atomic<bool>> stopRequested_ = std::make_shared<std::atomic<bool>>(false);
  void joinWatcher(uint64_t id);
  void startWatcher(ContextPtr ctxTerm, std::shared_ptr<NatsStreamWather> w);
  // Keeps a subscription's handler state until its delivery has ended.
  void keepSubscription(natsSubscription* sub, bool replyer, void* state, void (*release)(void*));
  Result<natsSubscription*> subscribe(const std::string& topic, const char* queue, MsgHandler msg);
};

// Sets the server of `urls`, or each of a comma-separated list of them.
natsStatus SetServerUrls(natsOptions* opts, const std::string& urls);

// The client's status as an error (empty for NATS_OK), with the client's
// detailed text when it has one.
Error NatsStatusError(natsStatus s);

Result<std::shared_ptr<NatsBus>> NewNatsBus(const std::string& natsUri, int MaxReconnect, int ReconnDelaySecond,
                                            std::vector<std::shared_ptr<NatsStreamWather>> streamWacther = {});
Result<std::shared_ptr<NatsBus>> NewNatsBus2(const std::string& natsUri, int MaxReconnect, int ReconnDelaySecond,
                                             std::vector<std::shared_ptr<NatsStreamWather>> streamWacther,
                                             std::vector<std::shared_ptr<NatsMsgReplyer>> replyers);

}  // namespace comm
