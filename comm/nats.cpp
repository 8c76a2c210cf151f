#include "comm/nats.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "comm/mask.h"
#include "comm/nats_watcher.h"
#include "comm/output.h"
#include "comm/signals.h"

namespace comm {

namespace {

constexpr const char* kLocalNatsUrl = "nats://127.0.0.1:4222";

Error LastConnError(natsConnection* nc) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  if (s == NATS_OK) return {};
  return Error(text && *text ? text : natsStatus_GetText(s));
}

}  // namespace

natsStatus SetServerUrls(natsOptions* opts, const std::string& urls) {
  // The client's own reading of a comma-separated URL finds no server; the
  // list form does.
  std::vector<std::string> parts = SplitUrlList(urls);
  if (parts.size() <= 1) return natsOptions_SetURL(opts, urls.c_str());
  std::vector<const char*> raw;
  for (const auto& p : parts) raw.push_back(p.c_str());
  return natsOptions_SetServers(opts, raw.data(), static_cast<int>(raw.size()));
}

Error NatsStatusError(natsStatus s) {
  if (s == NATS_OK) return {};
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string_view detail = text && last == s ? text : "";
  // The client prefixes its text with "(file.c:line): ".
  if (!detail.empty() && detail.front() == '(') {
    size_t end = detail.find("): ");
    if (end != std::string_view::npos) detail.remove_prefix(end + 3);
  }
  return Error(detail.empty() ? natsStatus_GetText(s) : std::string(detail));
}

// Shared with the client's event thread; it keeps itself alive until the
// closed handler, the last event of a connection, has run.
struct NatsBus::ConnEvents {
  std::shared_ptr<HandOff<BusEvent>> reconnChan;
  std::shared_ptr<ConnEvents> self;
  // Subscriptions of the bus: the replyers' ones are released once the
  // connection is closed; those handed out by Subscribe live with the bus.
  std::mutex subsMu;
  bool closed = false;
  std::vector<natsSubscription*> replyerSubs;
  std::vector<natsSubscription*> plainSubs;
  // Slow-consumer drops: the count of each subscription already printed, and
  // the sum of all of them.
  std::mutex dropsMu;
  std::map<natsSubscription*, int64_t> droppedShown;
  std::atomic<uint64_t> dropped{0};
  std::function<void(const std::string&, int64_t)> dropHook;

  // Prints and counts the drops of `sub` not yet reported. The client calls
  // the error handler once when a subscription starts dropping; the drops
  // that follow are found after the next message it hands over.
  void ReportDrops(natsSubscription* sub) {
    int64_t total = 0;
    if (natsSubscription_GetDropped(sub, &total) != NATS_OK) return;
    int64_t fresh = 0;
    std::function<void(const std::string&, int64_t)> hook;
    {
      std::lock_guard lock(dropsMu);
      hook = dropHook;
      int64_t& shown = droppedShown[sub];
      if (total <= shown) return;
      fresh = total - shown;
      shown = total;
    }
    dropped += static_cast<uint64_t>(fresh);
    const char* subject = natsSubscription_GetSubject(sub);
    Println(Sprintf("%s slow consumer on %s: %lld messages dropped", TimeStamp().c_str(), subject ? subject : "",
                    static_cast<long long>(fresh)));
    if (hook) hook(subject ? subject : "", fresh);
  }

  void Keep(natsSubscription* sub, bool replyer) {
    {
      std::lock_guard lock(subsMu);
      if (!replyer || !closed) {
        (replyer ? replyerSubs : plainSubs).push_back(sub);
        return;
      }
    }
    natsSubscription_Destroy(sub);
  }

  void ReleaseSubscriptions(bool all) {
    std::vector<natsSubscription*> done;
    {
      std::lock_guard lock(subsMu);
      closed = true;
      done.swap(replyerSubs);
      if (all) done.insert(done.end(), plainSubs.begin(), plainSubs.end()), plainSubs.clear();
    }
    for (natsSubscription* sub : done) natsSubscription_Destroy(sub);
  }

  static void Disconnected(natsConnection* nc, void* closure) {
    auto* ev = static_cast<ConnEvents*>(closure);
    Print(Sprintf("%s Got disconnected! Reason: %s\n", TimeStamp().c_str(), Quote(LastConnError(nc)).c_str()));
    ev->reconnChan->Send({ConnEvent::kDisconnected});
  }
  static void Reconnected(natsConnection* nc, void* closure) {
    auto* ev = static_cast<ConnEvents*>(closure);
    char url[1024] = {0};
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    Print(Sprintf("%s Got reconnected to %s!\n", TimeStamp().c_str(), MaskUrl(url).c_str()));
    ev->reconnChan->Send({ConnEvent::kReconnected});
  }
  static void AsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
    auto* ev = static_cast<ConnEvents*>(closure);
    if (err == NATS_SLOW_CONSUMER && sub != nullptr) ev->ReportDrops(sub);
  }
  static void Closed(natsConnection* nc, void* closure) {
    auto* ev = static_cast<ConnEvents*>(closure);
    Println(Sprintf("%s Connection closed. Reason: %s\n", TimeStamp().c_str(), Quote(LastConnError(nc)).c_str()));
    ev->ReleaseSubscriptions(false);
    auto last = std::move(ev->self);
  }
};

Result<std::shared_ptr<NatsBus>> NewNatsBus(const std::string& natsUri, int MaxReconnect, int ReconnDelaySecond,
                                            std::vector<std::shared_ptr<NatsStreamWather>> streamWacther) {
  const std::string url = natsUri.empty() ? kLocalNatsUrl : natsUri;
  const std::string shown = MaskUrl(url);
  Println("conning to nats ====> ", shown);

  std::shared_ptr<NatsBus> bus(new NatsBus());
  bus->reconnChan = std::make_shared<HandOff<NatsBus::BusEvent>>();
  bus->streamWacther = std::move(streamWacther);

  auto events = std::make_shared<NatsBus::ConnEvents>();
  events->reconnChan = bus->reconnChan;

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = SetServerUrls(opts, url);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, MaxReconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, int64_t{ReconnDelaySecond} * 1000);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &NatsBus::ConnEvents::Disconnected, events.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &NatsBus::ConnEvents::Reconnected, events.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &NatsBus::ConnEvents::Closed, events.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &NatsBus::ConnEvents::AsyncError, events.get());
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  Error err = NatsStatusError(s);
  natsOptions_Destroy(opts);
  if (err) {
    Println("conn to nats failed ====> ", shown, EscapeControls(MaskSecretsOf(url, err.Message())));
    return {nullptr, err};
  }
  events->self = events;
  bus->nc = nc;
  bus->events_ = std::move(events);
  Print(Sprintf("%s nats bus Connected: %s\n", TimeStamp().c_str(), shown.c_str()));
  return {bus, {}};
}

Result<std::shared_ptr<NatsBus>> NewNatsBus2(const std::string& natsUri, int MaxReconnect, int ReconnDelaySecond,
                                             std::vector<std::shared_ptr<NatsStreamWather>> streamWacther,
                                             std::vector<std::shared_ptr<NatsMsgReplyer>> replyers) {
  auto [bus, err] = NewNatsBus(natsUri, MaxReconnect, ReconnDelaySecond, std::move(streamWacther));
  if (err) return {nullptr, err};
  std::lock_guard lock(bus->mu);
  bus->replyers = std::move(replyers);
  return {bus, {}};
}

NatsBus::~NatsBus() {
  if (reconnChan) reconnChan->Close();
  if (nc) natsConnection_Close(nc);
  if (events_) events_->ReleaseSubscriptions(true);
  if (nc) natsConnection_Destroy(nc);
}

void NatsBus::keepSubscription(natsSubscription* sub, bool replyer, void* state, void (*release)(void*)) {
  if (natsSubscription_SetOnCompleteCB(sub, release, state) != NATS_OK) {
    // Already closed: its handler will not run again.
    release(state);
  }
  events_->Keep(sub, replyer);
}

Result<natsSubscription*> NatsBus::Subscribe(const std::string& topic, MsgHandler msg) {
  return subscribe(topic, nullptr, std::move(msg));
}

Result<natsSubscription*> NatsBus::QueueSubscribe(const std::string& topic, const std::string& queue,
                                                  MsgHandler msg) {
  return subscribe(topic, queue.c_str(), std::move(msg));
}

Result<natsSubscription*> NatsBus::subscribe(const std::string& topic, const char* queue, MsgHandler msg) {
  struct State {
    MsgHandler handler;
    std::shared_ptr<ConnEvents> events;
  };
  auto* state = new State{std::move(msg), events_};
  natsMsgHandler deliver = [](natsConnection*, natsSubscription* sub, natsMsg* m, void* closure) {
    auto* st = static_cast<State*>(closure);
    st->handler(m);
    natsMsg_Destroy(m);
    st->events->ReportDrops(sub);
  };
  natsSubscription* sub = nullptr;
  natsStatus s = queue ? natsConnection_QueueSubscribe(&sub, nc, topic.c_str(), queue, deliver, state)
                       : natsConnection_Subscribe(&sub, nc, topic.c_str(), deliver, state);
  if (s != NATS_OK) {
    delete state;
    return {nullptr, NatsStatusError(s)};
  }
  keepSubscription(sub, false, state, [](void* st) { delete static_cast<State*>(st); });
  return {sub, {}};
}

uint64_t NatsBus::DroppedMessages() const { return events_ ? events_->dropped.load() : 0; }

void NatsBus::SetDropHook(std::function<void(const std::string& subject, int64_t dropped)> hook) {
  if (!events_) return;
  std::lock_guard lock(events_->dropsMu);
  events_->dropHook = std::move(hook);
}

Error NatsBus::Publish(const std::string& topic, std::string_view data) {
  return NatsStatusError(natsConnection_Publish(nc, topic.c_str(), data.data(), static_cast<int>(data.size())));
}

Error NatsBus::PublishObj(const std::string& topic, const AnyValue& obj) {
  auto [json, err] = obj.Json();
  if (err) json.clear();
  return Publish(topic, json);
}

void NatsBus::AddReplyers(std::vector<std::shared_ptr<NatsMsgReplyer>> w) {
  std::lock_guard lock(mu);
  for (auto& r : w) replyers.push_back(std::move(r));
}

void NatsBus::Quit() {
  (void)natsConnection_Drain(nc);
  natsConnection_Close(nc);
}

namespace {

constexpr auto kWatcherRestartPause = std::chrono::seconds(1);

// One watcher task: WatchStream, and for a watcher that asks for it again
// after each failed start until the connection context ends.
void RunWatcher(NatsBus& bus, ContextPtr ctxTerm, ContextPtr ctxConn, std::shared_ptr<NatsStreamWather> w) {
  while (bus.WatchStream(ctxTerm, ctxConn, w) && w->RetryStart && !ctxTerm->Done() &&
         !ctxConn->WaitFor(kWatcherRestartPause)) {
  }
}

}  // namespace

// The bus loop. While connected, the stream watchers run under the current
// connection context and the replyers are subscribed. The connection
// callbacks drive it through the hand-off: "disconnected" (1) cancels that
// context, which stops the watchers; "reconnected" (2) makes a fresh context
// and starts the watchers and subscribes the replyers again. The
// termination context, cancelled on a signal or by Stop, ends the watchers
// for good; Stop also closes the hand-off, which ends the loop.
void NatsBus::Run() {
  const auto chan = reconnChan;
  const auto stopRequested = stopRequested_;
  auto ctxTerm = Context::Make();
  connCtx_.Store(Context::Make());
  termCtx_.Store(ctxTerm);
  CancelOnSignal(ctxTerm);

  auto startSubscribe = [this, ctxTerm] {
    std::vector<std::shared_ptr<NatsStreamWather>> watchers;
    std::vector<std::shared_ptr<NatsMsgReplyer>> reps;
    {
      std::lock_guard lock(mu);
      watchers = streamWacther;
      reps = replyers;
    }
    for (auto& w : watchers) startWatcher(ctxTerm, w);
    for (auto& r : reps) subscribeReplyer(r);
  };

  {
    std::lock_guard lock(mu);
    runtimeStartStreamWatcher = [this, ctxTerm](std::shared_ptr<NatsStreamWather> w) -> Error {
      startWatcher(ctxTerm, std::move(w));
      return {};
    };
  }

  startSubscribe();

  while (auto event = chan->Receive()) {
    if (event->kind == ConnEvent::kDisconnected) {
      connCtx_.Load()->Cancel();
    } else if (event->kind == ConnEvent::kReconnected) {
      connCtx_.Store(Context::Make());
      startSubscribe();
    } else if (event->kind == ConnEvent::kWatcherEnded) {
      joinWatcher(event->watcher);
    }
  }
  if (!stopRequested->load()) {
    // The bus is going away under a running loop: touch nothing of it.
    Context::Make()->Wait();
  }
  // Stopped: the watchers end and are joined.
  ctxTerm->Cancel();
  std::vector<WatcherThread> threads;
  {
    std::lock_guard lock(mu);
    stopped_ = true;
    threads.swap(watcherThreads_);
  }
  for (auto& t : threads) t.thread.join();
}

void NatsBus::startWatcher(ContextPtr ctxTerm, std::shared_ptr<NatsStreamWather> w) {
  std::lock_guard lock(mu);
  if (stopped_) return;
  const uint64_t id = ++nextWatcher_;
  std::thread thread([this, ctxTerm, ctx = connCtx_.Load(), w = std::move(w), chan = reconnChan, id] {
    RunWatcher(*this, ctxTerm, ctx, w);
    // Run joins it now; once Run has ended, the hand-off is closed and Run
    // has joined it (or will) anyway.
    chan->Send({ConnEvent::kWatcherEnded, id});
  });
  watcherThreads_.push_back({id, std::move(thread)});
}

void NatsBus::joinWatcher(uint64_t id) {
  std::thread ended;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(watcherThreads_.begin(), watcherThreads_.end(),
                           [id](const WatcherThread& t) { return t.id == id; });
    if (it == watcherThreads_.end()) return;
    ended = std::move(it->thread);
    watcherThreads_.erase(it);
  }
  ended.join();
}

void NatsBus::Stop() {
  stopRequested_->store(true);
  if (auto ctx = termCtx_.Load()) ctx->Cancel();
  reconnChan->Close();
}

}  // namespace comm
