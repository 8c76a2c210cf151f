#include <chrono>

#include "comm/ack_words.h"
#include "comm/nats.h"
#include "comm/output.h"

namespace comm {

namespace {

// The closure given to the C client; its shared pointer keeps the replyer alive until the closure
// is deleted.
struct ReplyerSub {
  std::shared_ptr<NatsMsgReplyer> replyer;
};

std::string_view MsgData(natsMsg* m) {
  return {natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))};
}

Error Respond(natsConnection* nc, natsMsg* m, std::string_view payload) {
  const char* reply = natsMsg_GetReply(m);
  if (reply == nullptr || *reply == '\0') return Error("nats: message does not have a reply");
  return NatsStatusError(natsConnection_Publish(nc, reply, payload.data(), static_cast<int>(payload.size())));
}

// The JetStream termination acknowledgement; a message without reply subject gets nothing.
void Terminate(natsConnection* nc, natsMsg* m) { (void)Respond(nc, m, ack::kTerminate); }

void HandleReplyer(natsConnection* nc, NatsMsgReplyer& r, natsMsg* m) {
  // Entity is reused from request to request, so the lock covers decoding, the callback and the
  // reply.
  std::lock_guard lock(*r.lock);
  try {
    Println("replay for ", r.Subject);
    Error derr = r.Entity ? r.Entity->Decode(MsgData(m)) : Error("json: no record to decode into");
    if (derr) {
      Terminate(nc, m);
      Println("work msg err");
      return;
    }
    if (r.Cb) {
      AnyValue value = r.Cb(m, *r.Entity);
      // No value publishes nothing, so unless the callback answered through m the requester runs
      // into its timeout.
      if (!value.HasValue()) return;
      auto [json, err] = value.Json();
      if (err) {
        Println("error reply for", r.Subject, value);
        // An empty reply still ends the requester's wait.
        json.clear();
      }
      if (Respond(nc, m, json)) Println("error reply2 for", r.Subject, value);
    } else if (r.Cb2) {
      auto [value, err] = r.Cb2(m, *r.Entity);
      // A failure of Cb2 is answered too, as 400 with its message; 200 is the one code
      // DecodeEnvelope takes as success.
      NatsResponse resp{200, "", ""};
      if (err) {
        Println("error reply for", r.Subject, value);
        resp.ErrorDesc = err.Message();
        resp.ErrorNo = 400;
      } else {
        auto [json, jerr] = value.Json();
        if (!jerr) resp.Result = std::move(json);
      }
      auto [body, berr] = ToJson(resp);
      if (Respond(nc, m, body)) Println("error reply2 for", r.Subject, value);
    }
  } catch (const std::exception& e) {
    Println("catch error ", e.what());
  } catch (...) {
    Println("catch error ", "unknown failure");
  }
}

std::string Payload(const AnyValue& data) {
  if (!data.HasValue()) return {};
  auto [json, err] = data.Json();
  return err ? std::string() : json;
}

int64_t TimeoutMillis(Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // The cast cuts a positive wait below one millisecond to 0, which is raised to 1: 400
  // microseconds gives 1, 1900 also gives 1, and 0 stays 0.
  return ms == 0 && timeout.count() > 0 ? 1 : ms;
}

Error DecodeEnvelope(std::string_view body, const JsonOut& out) {
  NatsResponse resp;
  if (Error err = FromJson(body, resp)) return err;
  if (resp.ErrorNo != 200) return Error(resp.ErrorDesc);
  if (!out.Present()) return {};
  return out.Decode(resp.Result);
}

}  // namespace

void NatsBus::subscribeReplyer(const std::shared_ptr<NatsMsgReplyer>& r) {
  auto* state = new ReplyerSub{r};
  natsSubscription* sub = nullptr;
  // Subscribers to one subject share a queue group, so a request reaches one of them; "a.b" joins
  // "a.b.queue".
  std::string queue = Sprintf("%s.queue", r->Subject.c_str());
  natsStatus s = natsConnection_QueueSubscribe(
      &sub, nc, r->Subject.c_str(), queue.c_str(),
      [](natsConnection* c, natsSubscription*, natsMsg* m, void* closure) {
        HandleReplyer(c, *static_cast<ReplyerSub*>(closure)->replyer, m);
        natsMsg_Destroy(m);
      },
      state);
  if (s != NATS_OK) {
    // No subscription took the closure, so it is freed here; otherwise keepSubscription receives
    // it with its deleter.
    delete state;
    return;
  }
  keepSubscription(sub, true, state, [](void* p) { delete static_cast<ReplyerSub*>(p); });
}

namespace {

Result<std::string> SendRequest(natsConnection* nc, const std::string& subject, std::string_view payload,
                                Duration timeout) {
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                                        TimeoutMillis(timeout));
  if (s != NATS_OK) return {{}, NatsStatusError(s)};
  // Copied before the destroy below, since MsgData only points into the reply.
  std::string body(MsgData(reply));
  natsMsg_Destroy(reply);
  return {std::move(body), {}};
}

}  // namespace

Error NatsBus::Request(const std::string& subject, const AnyValue& data, Duration timeout, JsonOut out) {
  auto [body, err] = SendRequest(nc, subject, Payload(data), timeout);
  if (err) return err;
  return out.Decode(body);
}

Error NatsBus::RequestApi(const std::string& subject, const AnyValue& data, Duration timeout, JsonOut out) {
  auto [body, err] = SendRequest(nc, subject, Payload(data), timeout);
  if (err) return err;
  return DecodeEnvelope(body, out);
}

Error NatsBus::RequestPackApi(const std::string& subject, const AnyValue& Payload, JsonOut out,
                              const RequestOptions* options) {
  std::string pack = "comm";
  Duration timeout = std::chrono::seconds(5);
  if (options) {
    if (!options->DeployPack.empty()) pack = options->DeployPack;
    // A zero or negative timeout keeps the five seconds.
    if (options->Timeout.count() > 0) timeout = options->Timeout;
  }
  auto [body, berr] = ToJson(ReqPackApi{Payload, subject, timeout});
  if (berr) body.clear();
  // The request goes to the pack's public subject, "comm.pack.public.api" by default; the subject
  // the caller named travels in the body.
  auto [reply, err] = SendRequest(nc, Sprintf("%s.%s", pack.c_str(), "pack.public.api"), body, timeout);
  if (err) return err;
  return DecodeEnvelope(reply, out);
}

}  // namespace comm
