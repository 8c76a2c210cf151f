#pragma once

// Stream watchers: a JetStream stream consumed as a work queue through a
// durable pull consumer, one message at a time or many per pull request.

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "comm/any_value.h"
#include "comm/error.h"
#include "comm/nats.h"
#include "comm/time.h"

namespace comm {

// How many messages one pull request of a watcher asks for. Batch 1 (the
// default): one message per request. With a larger Batch, while the
// consumer has messages (the last one fetched was not its last, or came
// again), a request asks for up to Batch messages and MaxBytes bytes of them
// (0: no byte bound) and takes what the consumer has without waiting; once
// it has none, one message is waited for, so that a message on an idle
// stream is never held for a batch. A message larger than the byte bound
// comes alone. Each message is handed to the callbacks as one fetched alone
// (its meta lines, the decoding, the lock), in the order fetched.
struct StreamFetch {
  int Batch = 1;
  int64_t MaxBytes = 0;
  // The longest a request waits for a message (0: 250 ms). The end of the
  // contexts is noticed between requests and between the messages of one.
  int64_t WaitMillis = 0;
};

struct NatsStreamWather {
  std::string Stream;
  // The consumer's filter subject, and the stream's one subject when the
  // watcher creates the stream.
  std::string Topic;
  // Durable consumer name; must not contain a dot.
  std::string Queue;
  int64_t AckWaitMinute = 0;
  // Wins over AckWaitMinute when greater than zero.
  double AckWaitMinuteFloat = 0;
  // Deliveries of one message by a consumer the watcher creates; 0 leaves
  // the server's default (no limit).
  int64_t MaxDeliver = 0;
  std::shared_ptr<AnyEntity> Entity;
  WatcherCallback Cb;
  // Called with the raw message; takes precedence over Cb.
  WatcherCallback2 Cb2;
  bool Exported = false;
  // Keeping the consumer (unset: the watcher behaves as without). Called
  // before each subscription to make sure of the stream and the consumer
  // (instead of CreateStream). With it set the watcher looks at its
  // consumer whenever a fetch brings no message; when the consumer or its
  // stream is gone, or the subscription fails, it prints that and calls
  // Ensure and subscribes again, once a second until that succeeds or a
  // context ends.
  std::function<Error(jsCtx*)> Ensure;
  // Told true when a task of this watcher has subscribed, and false once
  // for each such true when that task loses its consumer or ends.
  std::function<void(bool)> Consuming;
  // Called when the watcher ends for good (termination), before the last
  // flush and the close of the connection: a callback that keeps messages
  // after it returns finishes and acknowledges them here (unset: nothing).
  std::function<void()> Finish;
  // A start that fails (the stream or the consumer could not be looked up,
  // made or bound) is tried again every second while the connection lasts,
  // instead of at the next reconnect only.
  bool RetryStart = false;
  // Messages per pull request (unset: one).
  StreamFetch Fetch;

  // Serialises decoding into Entity and the callback across all tasks of
  // this watcher.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// One pull request of the pull subscription `sub` as `req` asks, never more
// than req.Batch messages. Messages already waiting on the subscription (the
// late part of an earlier answer, whose wait ended first) are taken one at a
// time instead: the client takes waiting messages first, asks the server for
// the rest of the batch and then stops only on that exact count, so that late
// messages arriving meanwhile would be written past the end of its list.
natsStatus FetchWithin(natsMsgList& list, natsSubscription* sub, jsFetchRequest req);

// Same stream, subject and queue.
inline bool SameWatcher(const NatsStreamWather& a, const NatsStreamWather& b) {
  return a.Stream == b.Stream && a.Topic == b.Topic && a.Queue == b.Queue;
}

// Minutes as a duration, truncated toward zero to whole nanoseconds and
// held within the range of a nanosecond count.
Duration MinutesDuration(double minutes);

// The ack wait a watcher requests; zero when it requests none.
Duration WatcherAckWait(const NatsStreamWather& w);

// Asks the server for the stream's information: no error when it has the
// stream.
Error StreamLookup(jsCtx* js, const std::string& streamName);

// A JetStream call's failure, read at once after the call: the server's
// error code and description when it answered with one, else the client's
// status and text; empty for NATS_OK.
Error JetStreamError(natsStatus s, jsErrCode code);

// Whether a JetStream call failed because the server has no such stream or
// consumer.
bool JetStreamNotFound(natsStatus s, jsErrCode code);

// Adds a work-queue stream on file storage with the one subject `topic`
// and zero limits.
Error AddWorkQueueStream(jsCtx* js, const std::string& streamName, const std::string& topic);

}  // namespace comm
