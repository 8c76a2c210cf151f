#pragma once

// One task of a stream watcher, in named steps: subscribe (again after a
// loss), fetch, handle one message, hand back the rest of a batch on the
// end of a context, and stop. NatsBus::WatchStream runs one.

#include <nats/nats.h>

#include <memory>

#include "comm/context.h"
#include "comm/error.h"
#include "comm/nats.h"
#include "comm/nats_watcher.h"

namespace comm {

class StreamWatch {
 public:
  StreamWatch(NatsBus& bus, ContextPtr ctxTerm, ContextPtr ctxConn, const NatsStreamWather& w);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // Until a context ends; an error when the watcher cannot start.
  Error Run();

 private:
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

  Error Subscribe();
  // Subscribes, printing the outcome; false when it failed.
  bool SubscribeAndSay();
  // One pull request; false when it brought nothing.
  bool Fetch(natsMsgList& list);
  // After a fetch that brought nothing: a lost consumer is given up.
  void AfterEmptyFetch(natsStatus s);
  void HandleOne();
  // The rest of a batch goes back to the stream at once, from index `from`.
  void HandBack(natsMsgList& list, int from);
  // The end of a context: the message in hand goes back; on termination the
  // watcher finishes and the connection closes.
  void Stop(bool termed);
  void SetConsuming(bool on);

  NatsBus& bus_;
  const ContextPtr ctxTerm_;
  const ContextPtr ctxConn_;
  const NatsStreamWather& w_;
  const bool keep_;
  const char* const durable_;
  std::shared_ptr<jsCtx> js_;
  SubPtr sub_{nullptr, &natsSubscription_Destroy};
  InHand hand_;
  // Whether this task has told Consuming that it is subscribed.
  bool consuming_ = false;
  // Whether the consumer had more messages after the last one fetched.
  bool more_ = false;
  bool waitForOne_ = true;  // the next fetch waits for one message
  int64_t fetchWaitMillis_;
};

}  // namespace comm
