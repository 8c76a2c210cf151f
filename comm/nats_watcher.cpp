#include "comm/nats_watcher.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "comm/output.h"

namespace comm {

namespace {

constexpr double kNanosPerMinute = 60'000'000'000.0;
// Short, so that a watcher sees the end of its contexts soon after they are
// cancelled (an orderly stop has one second in all).
constexpr int64_t kFetchWaitMillis = 250;
// The capacity of the client's queue of one subscription.
constexpr int64_t kMaxAckPending = 65536;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr int64_t kFlushMillis = 500;
constexpr auto kResubscribePause = std::chrono::seconds(1);

using MsgPtr = std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)>;
using SubPtr = std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)>;

// The message in hand, and whether this watcher has terminated it.
struct InHand {
  MsgPtr msg{nullptr, &natsMsg_Destroy};
  bool terminated = false;

  void Clear() {
    msg.reset();
    terminated = false;
  }
};

// Negative acknowledgement without delay. A message is acknowledged at most
// once, so one that was terminated is refused.
Error Redeliver(const InHand& hand) {
  if (hand.terminated) return Error("message already acknowledged");
  return NatsStatusError(natsMsg_Nak(hand.msg.get(), nullptr));
}

// Only a consumer that does not exist yet is created with the maximum of
// unacknowledged messages; an existing one is reused with its own.
bool ConsumerMissing(jsCtx* js, const std::string& stream, const char* durable) {
  if (durable == nullptr) return true;
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), durable, nullptr, &code);
  if (s == NATS_OK) {
    jsConsumerInfo_Destroy(ci);
    return false;
  }
  return s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr;
}

// The reason when the server reports the consumer or its stream as gone;
// empty when it has them or did not say.
Error ConsumerGone(jsCtx* js, const std::string& stream, const char* durable) {
  if (durable == nullptr) return {};
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), durable, nullptr, &code);
  if (s == NATS_OK) {
    jsConsumerInfo_Destroy(ci);
    return {};
  }
  return JetStreamNotFound(s, code) ? JetStreamError(s, code) : Error();
}

// Prints the message's meta lines. Returns whether the consumer may have more
// messages at once: some were pending, or this one came again (redeliveries
// are not pending), or it is not known.
bool PrintMeta(natsMsg* m, const std::string& topic) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) != NATS_OK) return true;
  Println("meta for ", Text(meta->Stream), "#", topic, "#", Text(meta->Consumer), "#");
  Println("meta NumDelivered", meta->NumDelivered, "NumPending ", meta->NumPending);
  Println("meta Sequence.Consumer", meta->Sequence.Consumer, "Sequence.Stream ", meta->Sequence.Stream);
  const bool more = meta->NumPending > 0 || meta->NumDelivered > 1;
  jsMsgMetaData_Destroy(meta);
  return more;
}

}  // namespace

Duration MinutesDuration(double minutes) {
  const double ns = minutes * kNanosPerMinute;
  if (std::isnan(ns)) return Duration::zero();
  // 2^63, the first value outside a nanosecond count.
  constexpr double kLimit = 9223372036854775808.0;
  if (ns >= kLimit) return Duration::max();
  if (ns <= -kLimit) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

Duration WatcherAckWait(const NatsStreamWather& w) {
  Duration wait = Duration::zero();
  if (w.AckWaitMinute > 0) {
    constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;
    wait = w.AckWaitMinute > kMaxMinutes ? Duration::max() : std::chrono::minutes(w.AckWaitMinute);
  }
  if (w.AckWaitMinuteFloat > 0) wait = MinutesDuration(w.AckWaitMinuteFloat);
  return wait;
}

Error StreamLookup(jsCtx* js, const std::string& streamName) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, streamName.c_str(), nullptr, &code);
  if (s != NATS_OK) return NatsStatusError(s);
  if (si == nullptr) return Error("stream not found");
  jsStreamInfo_Destroy(si);
  return {};
}

Error JetStreamError(natsStatus s, jsErrCode code) {
  if (s == NATS_OK) return {};
  Error detail = NatsStatusError(s);
  if (code != 0) return Error("JetStream error " + std::to_string(code) + ": " + detail.Message());
  const std::string status = natsStatus_GetText(s);
  if (detail.Message() == status) return detail;
  return Error(status + ": " + detail.Message());
}

bool JetStreamNotFound(natsStatus s, jsErrCode code) {
  return s == NATS_NOT_FOUND || code == JSStreamNotFoundErr || code == JSConsumerNotFoundErr;
}

Error AddWorkQueueStream(jsCtx* js, const std::string& streamName, const std::string& topic) {
  const char* subjects[] = {topic.c_str()};
  jsStreamConfig cfg{};
  cfg.Name = streamName.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Discard = js_DiscardOld;
  cfg.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &code);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  return NatsStatusError(s);
}

Result<std::shared_ptr<jsCtx>> NatsBus::JetStream() {
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) return {nullptr, NatsStatusError(s)};
  return {std::shared_ptr<jsCtx>(js, &jsCtx_Destroy), {}};
}

Result<std::shared_ptr<jsCtx>> NatsBus::CreateStream(const std::string& streamName, const std::string& topic) {
  auto [js, err] = JetStream();
  if (err) return {nullptr, err};
  // Any failure of the question counts as a missing stream.
  if (!StreamLookup(js.get(), streamName)) return {js, {}};
  if (Error add = AddWorkQueueStream(js.get(), streamName, topic)) {
    Println("bus CreateStream err=>", add.Message());
    return {nullptr, add};
  }
  return {js, {}};
}

Error NatsBus::WatchStream(ContextPtr ctxTerm, ContextPtr ctxConn, std::shared_ptr<NatsStreamWather> conf) {
  const NatsStreamWather& w = *conf;
  Println("Watching Stream ", w.Stream, w.Topic, w.Queue);
  if (w.Cb && !w.Cb2 && !w.Entity) {
    // Without a record to decode into every message would be terminated.
    Error err("stream watcher has a callback but no entity");
    Println("WatchStream  error=>", err.Message());
    return err;
  }
  const bool keep = static_cast<bool>(w.Ensure);
  auto [js, err] = keep ? JetStream() : CreateStream(w.Stream, w.Topic);
  if (err) {
    Println("WatchStream  error=>", err.Message());
    return err;
  }

  const char* durable = w.Queue.empty() ? nullptr : w.Queue.c_str();
  auto subscribe = [&, js = js](SubPtr& out) -> Error {
    if (keep) {
      if (Error ensured = w.Ensure(js.get())) return ensured;
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = w.Stream.c_str();
    so.Config.AckWait = WatcherAckWait(w).count();
    if (ConsumerMissing(js.get(), w.Stream, durable)) {
      so.Config.MaxAckPending = kMaxAckPending;
      if (w.MaxDeliver != 0) so.Config.MaxDeliver = w.MaxDeliver;
    }
    natsSubscription* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&raw, js.get(), w.Topic.c_str(), durable, nullptr, &so, &code);
    if (s != NATS_OK) return keep ? JetStreamError(s, code) : NatsStatusError(s);
    out.reset(raw);
    return {};
  };

  // Whether this task has told Consuming that it is subscribed.
  struct ConsumingFlag {
    const NatsStreamWather& w;
    bool on = false;
    void Set(bool v) {
      if (v == on) return;
      on = v;
      if (w.Consuming) w.Consuming(v);
    }
    ~ConsumingFlag() { Set(false); }
  } consuming{w};

  SubPtr sub(nullptr, &natsSubscription_Destroy);
  if (Error subErr = subscribe(sub)) {
    Println("WatchStream QueueSubscribeSync err ", w.Stream, w.Topic, subErr);
    if (!keep) return subErr;
    ctxConn->WaitFor(kResubscribePause);
  } else {
    consuming.Set(true);
    Println("Watching Stream succ=>", w.Stream, w.Topic, w.Queue);
  }

  InHand hand;
  // Whether the consumer had more messages after the last one fetched.
  bool more = false;
  // One fetched message: its meta lines, then the callback. A message whose
  // data does not decode for Cb stays in hand, terminated.
  auto handle = [&] {
    natsMsg* m = hand.msg.get();
    more = PrintMeta(m, w.Topic);

    std::lock_guard lock(*w.lock);
    // A failure raised by a callback leaves the message unacknowledged, so the
    // stream delivers it again; the watcher goes on.
    auto guarded = [&](auto&& call) {
      try {
        call();
      } catch (const std::exception& e) {
        Println("catch error ", e.what());
      } catch (...) {
        Println("catch error ", "unknown failure");
      }
      hand.Clear();
    };
    if (w.Cb2) {
      guarded([&] { w.Cb2(m); });
    } else if (w.Cb) {
      std::string_view data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      if (w.Entity->Decode(data)) {
        (void)natsMsg_Term(m, nullptr);
        hand.terminated = true;
        Println("work msg err");
        return;
      }
      guarded([&] { w.Cb(m, *w.Entity); });
    } else {
      Println("error no stream wather callback!!!!");
      hand.Clear();
    }
  };

  const int64_t fetchWaitMillis = w.Fetch.WaitMillis > 0 ? w.Fetch.WaitMillis : kFetchWaitMillis;
  natsStatus s = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  bool waitForOne = true;  // the next fetch waits for one message
  for (;;) {
    const bool termed = ctxTerm->Done();
    if (termed || ctxConn->Done()) {
      Println(termed ? "Watching Stream Termed" : "Watching Stream Conn closed", w.Stream, w.Topic);
      if (hand.msg) Println("terminate currMsg ", Redeliver(hand));
      if (termed) {
        if (w.Finish) w.Finish();
        // Quit closes without waiting: send the acknowledgements given so far first.
        (void)natsConnection_FlushTimeout(nc, kFlushMillis);
        Quit();
      }
      return {};
    }

    if (!sub) {
      if (Error subErr = subscribe(sub)) {
        Println("WatchStream QueueSubscribeSync err ", w.Stream, w.Topic, subErr);
        ctxConn->WaitFor(kResubscribePause);
      } else {
        consuming.Set(true);
        Println("Watching Stream succ=>", w.Stream, w.Topic, w.Queue);
      }
      continue;
    }

    hand.Clear();
    natsMsgList list{};
    // Batched: while the consumer has messages, each request takes what it
    // has at once; when it has none, one message is waited for, so that a
    // message on an idle stream comes as soon as without batches.
    const bool batched = w.Fetch.Batch > 1 && !waitForOne;
    if (batched) {
      jsFetchRequest req;
      jsFetchRequest_Init(&req);
      req.Batch = w.Fetch.Batch;
      req.MaxBytes = w.Fetch.MaxBytes;
      req.NoWait = true;
      req.Expires = fetchWaitMillis * 1'000'000;
      s = natsSubscription_FetchRequest(&list, sub.get(), &req);
    } else {
      s = natsSubscription_Fetch(&list, sub.get(), 1, fetchWaitMillis, &code);
    }
    if (s != NATS_OK || list.Count == 0) {
      natsMsgList_Destroy(&list);
      // Also a message larger than the byte bound is then fetched alone.
      if (batched) {
        waitForOne = true;
        continue;
      }
      if (keep) {
        if (Error gone = ConsumerGone(js.get(), w.Stream, durable)) {
          consuming.Set(false);
          Println("Watching Stream lost=>", w.Stream, w.Topic, w.Queue, gone);
          sub.reset();
          // A stream made again at once after its deletion may never
          // deliver to its new consumer; the server needs a moment.
          ctxConn->WaitFor(kResubscribePause);
          continue;
        }
      }
      // A closed connection fails every fetch at once.
      if (s != NATS_OK && s != NATS_TIMEOUT) ctxConn->WaitFor(kRetryPause);
      continue;
    }
    for (int i = 0; i < list.Count; ++i) {
      if (i > 0 && (ctxTerm->Done() || ctxConn->Done())) {
        // The contexts are looked at again above; the rest of the batch goes
        // back to the stream at once.
        for (int k = i; k < list.Count; ++k) (void)natsMsg_Nak(list.Msgs[k], nullptr);
        Println("Watching Stream handed back=>", w.Stream, w.Topic, list.Count - i);
        break;
      }
      hand.Clear();
      hand.msg.reset(list.Msgs[i]);
      list.Msgs[i] = nullptr;
      handle();
    }
    waitForOne = !more;
    natsMsgList_Destroy(&list);
  }
}

}  // namespace comm
