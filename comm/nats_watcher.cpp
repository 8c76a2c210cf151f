#include "comm/nats_watcher.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "comm/output.h"
#include "comm/stream_watch.h"

namespace comm {

namespace {

constexpr double kNanosPerMinute = 60'000'000'000.0;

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

natsStatus FetchWithin(natsMsgList& list, natsSubscription* sub, jsFetchRequest req) {
  int waiting = 0;
  int waitingBytes = 0;
  if (natsSubscription_GetPending(sub, &waiting, &waitingBytes) == NATS_OK && waiting > 0) req.Batch = 1;
  return natsSubscription_FetchRequest(&list, sub, &req);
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
  return StreamWatch(*this, std::move(ctxTerm), std::move(ctxConn), *conf).Run();
}

}  // namespace comm
