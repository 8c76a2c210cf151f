#pragma once

// Stream watchers: a JetStream stream consumed as a work queue through a
// durable pull consumer, one message at a time.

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

  // Serialises decoding into Entity and the callback across all tasks of
  // this watcher.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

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
