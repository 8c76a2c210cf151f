#include "comm/stream_watch.h"

#include <chrono>

#include "comm/output.h"

namespace comm {

namespace {

// Short, so that a watcher sees the end of its contexts soon after they are
// cancelled (an orderly stop has one second in all).
constexpr int64_t kFetchWaitMillis = 250;
// The capacity of the client's queue of one subscription.
constexpr int64_t kMaxAckPending = 65536;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr int64_t kFlushMillis = 500;
constexpr auto kResubscribePause = std::chrono::seconds(1);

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

StreamWatch::StreamWatch(NatsBus& bus, ContextPtr ctxTerm, ContextPtr ctxConn, const NatsStreamWather& w)
    : bus_(bus),
      ctxTerm_(std::move(ctxTerm)),
      ctxConn_(std::move(ctxConn)),
      w_(w),
      keep_(static_cast<bool>(w.Ensure)),
      durable_(w.Queue.empty() ? nullptr : w.Queue.c_str()),
      fetchWaitMillis_(w.Fetch.WaitMillis > 0 ? w.Fetch.WaitMillis : kFetchWaitMillis) {}

StreamWatch::~StreamWatch() { SetConsuming(false); }

void StreamWatch::SetConsuming(bool on) {
  if (on == consuming_) return;
  consuming_ = on;
  if (w_.Consuming) w_.Consuming(on);
}

Error StreamWatch::Run() {
  Println("Watching Stream ", w_.Stream, w_.Topic, w_.Queue);
  if (w_.Cb && !w_.Cb2 && !w_.Entity) {
    // Without a record to decode into every message would be terminated.
    Error err("stream watcher has a callback but no entity");
    Println("WatchStream  error=>", err.Message());
    return err;
  }
  auto [js, err] = keep_ ? bus_.JetStream() : bus_.CreateStream(w_.Stream, w_.Topic);
  if (err) {
    Println("WatchStream  error=>", err.Message());
    return err;
  }
  js_ = js;

  if (Error subErr = Subscribe()) {
    Println("WatchStream QueueSubscribeSync err ", w_.Stream, w_.Topic, subErr);
    if (!keep_) return subErr;
    ctxConn_->WaitFor(kResubscribePause);
  } else {
    SetConsuming(true);
    Println("Watching Stream succ=>", w_.Stream, w_.Topic, w_.Queue);
  }

  for (;;) {
    const bool termed = ctxTerm_->Done();
    if (termed || ctxConn_->Done()) {
      Stop(termed);
      return {};
    }
    if (!sub_) {
      if (!SubscribeAndSay()) ctxConn_->WaitFor(kResubscribePause);
      continue;
    }
    hand_.Clear();
    natsMsgList list{};
    if (!Fetch(list)) continue;
    for (int i = 0; i < list.Count; ++i) {
      if (i > 0 && (ctxTerm_->Done() || ctxConn_->Done())) {
        // The contexts are looked at again above.
        HandBack(list, i);
        break;
      }
      hand_.Clear();
      hand_.msg.reset(list.Msgs[i]);
      list.Msgs[i] = nullptr;
      HandleOne();
    }
    waitForOne_ = !more_;
    natsMsgList_Destroy(&list);
  }
}

Error StreamWatch::Subscribe() {
  if (keep_) {
    if (Error ensured = w_.Ensure(js_.get())) return ensured;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = w_.Stream.c_str();
  so.Config.AckWait = WatcherAckWait(w_).count();
  if (ConsumerMissing(js_.get(), w_.Stream, durable_)) {
    so.Config.MaxAckPending = kMaxAckPending;
    if (w_.MaxDeliver != 0) so.Config.MaxDeliver = w_.MaxDeliver;
  }
  natsSubscription* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&raw, js_.get(), w_.Topic.c_str(), durable_, nullptr, &so, &code);
  if (s != NATS_OK) return keep_ ? JetStreamError(s, code) : NatsStatusError(s);
  sub_.reset(raw);
  return {};
}

bool StreamWatch::SubscribeAndSay() {
  if (Error subErr = Subscribe()) {
    Println("WatchStream QueueSubscribeSync err ", w_.Stream, w_.Topic, subErr);
    return false;
  }
  SetConsuming(true);
  Println("Watching Stream succ=>", w_.Stream, w_.Topic, w_.Queue);
  return true;
}

bool StreamWatch::Fetch(natsMsgList& list) {
  natsStatus s = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  // Batched: while the consumer has messages, each request takes what it
  // has at once; when it has none, one message is waited for, so that a
  // message on an idle stream comes as soon as without batches.
  const bool batched = w_.Fetch.Batch > 1 && !waitForOne_;
  if (batched) {
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = w_.Fetch.Batch;
    req.MaxBytes = w_.Fetch.MaxBytes;
    req.NoWait = true;
    req.Expires = fetchWaitMillis_ * 1'000'000;
    s = FetchWithin(list, sub_.get(), req);
  } else {
    s = natsSubscription_Fetch(&list, sub_.get(), 1, fetchWaitMillis_, &code);
  }
  if (s == NATS_OK && list.Count > 0) return true;
  natsMsgList_Destroy(&list);
  // Also a message larger than the byte bound is then fetched alone.
  if (batched) {
    waitForOne_ = true;
    return false;
  }
  AfterEmptyFetch(s);
  return false;
}

void StreamWatch::AfterEmptyFetch(natsStatus s) {
  if (keep_) {
    if (Error gone = ConsumerGone(js_.get(), w_.Stream, durable_)) {
      SetConsuming(false);
      Println("Watching Stream lost=>", w_.Stream, w_.Topic, w_.Queue, gone);
      sub_.reset();
      // A stream made again at once after its deletion may never
      // deliver to its new consumer; the server needs a moment.
      ctxConn_->WaitFor(kResubscribePause);
      return;
    }
  }
  // A closed connection fails every fetch at once.
  if (s != NATS_OK && s != NATS_TIMEOUT) ctxConn_->WaitFor(kRetryPause);
}

// The message's meta lines, then the callback. A message whose data does not
// decode for Cb stays in hand, terminated.
void StreamWatch::HandleOne() {
  natsMsg* m = hand_.msg.get();
  more_ = PrintMeta(m, w_.Topic);

  std::lock_guard lock(*w_.lock);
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
    hand_.Clear();
  };
  if (w_.Cb2) {
    guarded([&] { w_.Cb2(m); });
  } else if (w_.Cb) {
    std::string_view data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    if (w_.Entity->Decode(data)) {
      (void)natsMsg_Term(m, nullptr);
      hand_.terminated = true;
      Println("work msg err");
      return;
    }
    guarded([&] { w_.Cb(m, *w_.Entity); });
  } else {
    Println("error no stream wather callback!!!!");
    hand_.Clear();
  }
}

void StreamWatch::HandBack(natsMsgList& list, int from) {
  for (int k = from; k < list.Count; ++k) (void)natsMsg_Nak(list.Msgs[k], nullptr);
  Println("Watching Stream handed back=>", w_.Stream, w_.Topic, list.Count - from);
}

void StreamWatch::Stop(bool termed) {
  Println(termed ? "Watching Stream Termed" : "Watching Stream Conn closed", w_.Stream, w_.Topic);
  if (hand_.msg) {
    // Negative acknowledgement without delay. A message is acknowledged at
    // most once, so one that was terminated is refused.
    Error redelivered = hand_.terminated ? Error("message already acknowledged")
                                         : NatsStatusError(natsMsg_Nak(hand_.msg.get(), nullptr));
    Println("terminate currMsg ", redelivered);
  }
  if (termed) {
    if (w_.Finish) w_.Finish();
    // Quit closes without waiting: send the acknowledgements given so far first.
    (void)natsConnection_FlushTimeout(bus_.Connection(), kFlushMillis);
    bus_.Quit();
  }
}

}  // namespace comm
