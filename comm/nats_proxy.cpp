/*
 * Carries messages from a remote stream to a service that listens on the local bus.
 * CreateRemotePackMessageWatcher, called on the remote bus, registers a watcher and passes it to
 * the start hook; PackProxy then turns each message into a request to the service, whose answer
 * decides the acknowledgement. The hook must be set before a registration is accepted.
 */
#include <string>

#include "comm/nats.h"
#include "comm/nats_stream.h"
#include "comm/nats_watcher.h"
#include "comm/output.h"

namespace comm {

namespace {

// Hands each stream message to the service's callback subject on the local
// bus and acknowledges it when the service says so.
struct PackProxy {
  StreamAddress addr;
  std::string callbackSubject;
  double ackWaitMinute = 0;
  std::shared_ptr<NatsBus> localBus;

  void operator()(natsMsg* m) const {
    RespPackMessage resp;
    Println("proxy message coming", addr.Subject, addr.Stream, addr.Queue, "calling=>", callbackSubject,
            "timeout minut", ackWaitMinute);
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
    Bytes body(data, data + natsMsg_GetDataLength(m));
    Error err = localBus->RequestApi(callbackSubject, AnyValue(std::move(body)), MinutesDuration(ackWaitMinute), &resp);
    Println("calling back error =>", err, resp.CanAck);
    // A timeout or an error envelope leaves CanAck false, so the message stays unacknowledged and
    // the stream can deliver it again after the ack wait.
    if (resp.CanAck) (void)natsMsg_Ack(m, nullptr);
  }
};

}  // namespace

bool NatsBus::Running() {
  std::lock_guard lock(mu);
  return static_cast<bool>(runtimeStartStreamWatcher);
}

Error NatsBus::CreateRemotePackMessageWatcher(const ReqPullPackMessageApi& req, std::shared_ptr<NatsBus> localBus) {
  if (!Running()) return Error("remote bus is not running");
  auto [addr, err] = CutStreamAddress(req.Subject);
  if (err) return err;
  if (!localBus) return Error("local bus is missing");

  auto w = std::make_shared<NatsStreamWather>();
  w->Stream = addr.Stream;
  w->Topic = addr.Subject;
  w->Queue = addr.Queue;
  w->AckWaitMinuteFloat = req.AckWaitMinute;
  w->Entity = MakeEntity<boost::json::value>();
  w->Cb2 = PackProxy{addr, req.SubjectCallBack, req.AckWaitMinute, std::move(localBus)};

  StartStreamWatcherHandle hook;
  {
    // Search and insertion share one lock, so two equal registrations cannot both pass. A
    // different callback subject does not make a watcher different.
    std::lock_guard lock(mu);
    for (const auto& x : streamWacther) {
      if (SameWatcher(*x, *w)) return RegisteredError(req.Subject);
    }
    streamWacther.push_back(w);
    hook = runtimeStartStreamWatcher;
  }
  (void)hook(w);
  return {};
}

}  // namespace comm
