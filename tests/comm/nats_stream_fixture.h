// Fixtures of the stream tests: a look at JetStream through a connection of
// the test, copies of the messages on a subject, and watcher tasks run with
// contexts of the test.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/context.h"
#include "comm/json.h"
#include "comm/nats.h"
#include "comm/nats_watcher.h"

// A record that travels through the streams.
struct Order {
  std::string Id;
  int64_t Qty = 0;

  static constexpr std::string_view kTypeName = "test.Order";
  static constexpr auto Fields() { return std::tuple{comm::F("Id", &Order::Id), comm::F("Qty", &Order::Qty)}; }
};

using StreamInfoPtr = std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)>;
using ConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, decltype(&jsConsumerInfo_Destroy)>;

// A plain connection of the test with its JetStream handle. Streams named
// with Own() are deleted when it goes away.
class JsProbe {
 public:
  explicit JsProbe(const std::string& url);
  ~JsProbe();
  JsProbe(const JsProbe&) = delete;
  JsProbe& operator=(const JsProbe&) = delete;

  natsConnection* Conn() const { return nc_; }
  // Null when the server has no such stream or consumer.
  StreamInfoPtr Stream(const std::string& name) const;
  ConsumerInfoPtr Consumer(const std::string& stream, const std::string& durable) const;
  // The data and subject of the stream's message at `seq` ({"", ""} when absent).
  std::pair<std::string, std::string> StreamMsg(const std::string& stream, uint64_t seq) const;
  // Publishes into a stream and waits for its acknowledgement; fails the test otherwise.
  void Publish(const std::string& subject, const std::string& data) const;
  // Waits until the stream holds exactly `msgs` messages.
  bool WaitStreamMsgs(const std::string& name, uint64_t msgs,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Own(const std::string& stream);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::vector<std::string> owned_;
};

struct SniffedMsg {
  std::string subject;
  std::string data;
};

// Copies of every message on a subject (wildcards allowed), through a plain
// subscription of its own connection.
class Sniffer {
 public:
  Sniffer(const std::string& url, const std::string& subject);
  ~Sniffer();
  std::vector<SniffedMsg> Msgs() const;
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure);
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SniffedMsg> msgs_;
};

// WatchStream on a task of its own, with its own termination and
// connection contexts. Ending it cancels the connection context and waits.
class WatcherTask {
 public:
  WatcherTask(std::shared_ptr<comm::NatsBus> bus, std::shared_ptr<comm::NatsStreamWather> w,
              comm::ContextPtr term = comm::Context::Make(), comm::ContextPtr conn = comm::Context::Make());
  ~WatcherTask();
  WatcherTask(const WatcherTask&) = delete;
  WatcherTask& operator=(const WatcherTask&) = delete;

  const comm::ContextPtr term;
  const comm::ContextPtr conn;
  // Waits for WatchStream to return and gives its result.
  comm::Error Join();

 private:
  comm::Error result_;
  bool joined_ = false;
  std::thread thread_;  // last: it starts once everything above is made
};

// A watcher on `stream` and `topic` with consumer `queue`.
std::shared_ptr<comm::NatsStreamWather> MakeWatcher(const std::string& stream, const std::string& topic,
                                                    const std::string& queue);

// Message data as text.
std::string MsgText(natsMsg* m);

// The delivery count of a stream message; 0 when it carries no metadata.
uint64_t NumDelivered(natsMsg* m);

// Polls `done` until it holds or the timeout passes.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
