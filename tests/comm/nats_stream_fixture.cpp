#include "tests/comm/nats_stream_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

natsConnection* ConnectOrFail(const std::string& url) {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s != NATS_OK) {
    ADD_FAILURE() << "connect to " << url << ": " << natsStatus_GetText(s);
    throw std::runtime_error("no connection");
  }
  return nc;
}

}  // namespace

JsProbe::JsProbe(const std::string& url) : nc_(ConnectOrFail(url)) {
  if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
    natsConnection_Destroy(nc_);
    ADD_FAILURE() << "no JetStream handle";
    throw std::runtime_error("no JetStream handle");
  }
}

JsProbe::~JsProbe() {
  for (const auto& s : owned_) (void)js_DeleteStream(js_, s.c_str(), nullptr, nullptr);
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

StreamInfoPtr JsProbe::Stream(const std::string& name) const {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr) != NATS_OK) si = nullptr;
  return {si, &jsStreamInfo_Destroy};
}

ConsumerInfoPtr JsProbe::Consumer(const std::string& stream, const std::string& durable) const {
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, js_, stream.c_str(), durable.c_str(), nullptr, nullptr) != NATS_OK) ci = nullptr;
  return {ci, &jsConsumerInfo_Destroy};
}

std::pair<std::string, std::string> JsProbe::StreamMsg(const std::string& stream, uint64_t seq) const {
  natsMsg* m = nullptr;
  if (js_GetMsg(&m, js_, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) return {};
  std::pair<std::string, std::string> out{MsgText(m), natsMsg_GetSubject(m)};
  natsMsg_Destroy(m);
  return out;
}

void JsProbe::Publish(const std::string& subject, const std::string& data) const {
  jsPubAck* ack = nullptr;
  natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr, nullptr);
  if (ack) jsPubAck_Destroy(ack);
  ASSERT_EQ(s, NATS_OK) << "publish on " << subject << ": " << natsStatus_GetText(s);
}

bool JsProbe::WaitStreamMsgs(const std::string& name, uint64_t msgs, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        auto si = Stream(name);
        return si && si->State.Msgs == msgs;
      },
      timeout);
}

void JsProbe::Own(const std::string& stream) { owned_.push_back(stream); }

Sniffer::Sniffer(const std::string& url, const std::string& subject) : nc_(ConnectOrFail(url)) {
  natsStatus s = natsConnection_Subscribe(&sub_, nc_, subject.c_str(), &Sniffer::OnMsg, this);
  if (s == NATS_OK) s = natsConnection_Flush(nc_);
  if (s != NATS_OK) {
    ADD_FAILURE() << "subscribe " << subject << ": " << natsStatus_GetText(s);
    throw std::runtime_error("no subscription");
  }
}

Sniffer::~Sniffer() {
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
  natsConnection_Destroy(nc_);
}

void Sniffer::OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* self = static_cast<Sniffer*>(closure);
  {
    std::lock_guard lock(self->mu_);
    self->msgs_.push_back({natsMsg_GetSubject(m), MsgText(m)});
  }
  self->cv_.notify_all();
  natsMsg_Destroy(m);
}

std::vector<SniffedMsg> Sniffer::Msgs() const {
  std::lock_guard lock(mu_);
  return msgs_;
}

bool Sniffer::WaitCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
}

WatcherTask::WatcherTask(std::shared_ptr<comm::NatsBus> bus, std::shared_ptr<comm::NatsStreamWather> w,
                         comm::ContextPtr termCtx, comm::ContextPtr connCtx)
    : term(std::move(termCtx)),
      conn(std::move(connCtx)),
      thread_([this, bus, w] { result_ = bus->WatchStream(term, conn, w); }) {}

WatcherTask::~WatcherTask() { (void)Join(); }

comm::Error WatcherTask::Join() {
  if (!joined_) {
    conn->Cancel();
    thread_.join();
    joined_ = true;
  }
  return result_;
}

std::shared_ptr<comm::NatsStreamWather> MakeWatcher(const std::string& stream, const std::string& topic,
                                                    const std::string& queue) {
  auto w = std::make_shared<comm::NatsStreamWather>();
  w->Stream = stream;
  w->Topic = topic;
  w->Queue = queue;
  return w;
}

std::string MsgText(natsMsg* m) {
  return std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
}

uint64_t NumDelivered(natsMsg* m) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) != NATS_OK) return 0;
  uint64_t n = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return n;
}
