// The caps on connections and held request bytes, and the handler pool's
// turns and shares, on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "api/engine/admission.h"
#include "api/engine/handler_pool.h"

namespace {

using api::engine::Admission;
using api::engine::HandlerPool;
using namespace std::chrono_literals;

// Slots taken from `peer` until one is refused (at most `most`).
size_t Fill(Admission& admission, const std::string& peer, std::vector<Admission::Slot>& slots, size_t most = 100000) {
  size_t n = 0;
  for (; n < most; ++n) {
    Admission::Slot slot = admission.Admit(peer);
    if (!slot) break;
    slots.push_back(std::move(slot));
  }
  return n;
}

Admission::Limits Connections(size_t max, size_t per_client, size_t reserved = 0) {
  Admission::Limits limits;
  limits.max_connections = max;
  limits.max_connections_per_client = per_client;
  limits.reserved_connections = reserved;
  return limits;
}

TEST(Admission, AnAddressLeavesRoomForTheOthers) {
  struct Case {
    const char* name;
    Admission::Limits limits;
    std::vector<size_t> taken;  // by addresses .1, .2, ... in turn, each until refused
  };
  const std::vector<Case> cases = {
      // Each may hold no more than the places the others have left, and
      // always a few while the whole cap has room.
      {"fair share of 100", Connections(100, 1000), {50, 25, 13, 8, 4, 0}},
      {"per-client cap first", Connections(100, 10), {10, 10, 10, 10, 10, 10, 10, 10, 10, 8, 2, 0}},
      {"no share: one takes all", Connections(100, 0), {100, 0}},
      // The places an ordinary address may use are those the operators'
      // reserve leaves: 184 of 200.
      {"fair share of the 184 a reserve leaves", Connections(200, 1000, 16), {92, 46, 23, 12, 8, 3, 0}},
      {"per-client cap under a reserve", Connections(200, 60, 16), {60, 60, 32, 16, 8, 8, 0}},
      {"no share under a reserve", Connections(200, 0, 16), {184, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission admission(c.limits);
    std::vector<Admission::Slot> slots;
    std::vector<size_t> taken;
    for (size_t i = 0; i < c.taken.size(); ++i) taken.push_back(Fill(admission, "10.0.0." + std::to_string(i + 1), slots));
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(admission.Open(), slots.size());
    // A slot given back is a place again.
    slots.pop_back();
    EXPECT_EQ(admission.Open(), slots.size());
    EXPECT_TRUE(admission.Admit("10.0.0.99"));
  }
}

TEST(Admission, OperatorsHaveTheReservedConnections) {
  Admission::Limits limits = Connections(200, 1000, 16);
  limits.operators = api::engine::TrustedProxies::Parse("127.0.0.1 ::1").value;
  Admission admission(limits);
  std::vector<Admission::Slot> slots;
  size_t ordinary = 0;
  for (int i = 1; i < 100; ++i) ordinary += Fill(admission, "10.0.1." + std::to_string(i), slots);
  EXPECT_EQ(ordinary, 184u);
  EXPECT_FALSE(admission.Admit("10.0.2.1"));
  EXPECT_TRUE(admission.IsOperator("::1"));
  EXPECT_EQ(Fill(admission, "127.0.0.1", slots), 8u);  // the fair floor, as what is left is little
  EXPECT_EQ(Fill(admission, "::1", slots), 8u);
  EXPECT_FALSE(admission.Admit("::1"));
}

// An operator's fair share is of the whole cap, an ordinary address's of
// the cap less the reserve; whoever comes second shares what is left.
TEST(Admission, AFairShareIsOfThePlacesTheAddressMayUse) {
  struct Case {
    const char* name;
    std::vector<std::string> peers;  // in turn, each until refused
    std::vector<size_t> taken;
  };
  const std::vector<Case> cases = {
      {"an ordinary address alone", {"10.0.0.1"}, {92}},
      {"an operator alone", {"127.0.0.1"}, {100}},
      {"an operator, then an ordinary address", {"127.0.0.1", "10.0.0.1", "::1"}, {100, 42, 29}},
      {"an ordinary address, then an operator", {"10.0.0.1", "127.0.0.1", "10.0.0.2"}, {92, 54, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission::Limits limits = Connections(200, 1000, 16);
    limits.operators = api::engine::TrustedProxies::Parse("127.0.0.1 ::1").value;
    Admission admission(limits);
    std::vector<Admission::Slot> slots;
    std::vector<size_t> taken;
    for (const std::string& peer : c.peers) taken.push_back(Fill(admission, peer, slots));
    EXPECT_EQ(taken, c.taken);
  }
}

// A trusted proxy carries many clients: its connections are bounded by a
// share of their own instead of the per-client one, and still leave room
// for the others.
TEST(Admission, ATrustedProxyHasABoundOfItsOwn) {
  struct Case {
    const char* name;
    size_t per_proxy;
    std::vector<std::string> peers;  // in turn, each until refused
    std::vector<size_t> taken;
  };
  const std::vector<Case> cases = {
      {"its own bound", 150, {"127.0.0.5", "10.0.0.1", "127.0.0.6"}, {150, 10, 150}},
      {"the fair share below its bound", 5000, {"127.0.0.5", "10.0.0.1", "127.0.0.6"}, {500, 10, 245}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission::Limits limits = Connections(1000, 10);
    limits.proxies = api::engine::TrustedProxies::Parse("127.0.0.5 127.0.0.6").value;
    limits.max_connections_per_proxy = c.per_proxy;
    Admission admission(limits);
    std::vector<Admission::Slot> slots;
    std::vector<size_t> taken;
    for (const std::string& peer : c.peers) taken.push_back(Fill(admission, peer, slots));
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(Admission, HeldBytesStayWithinBothBudgets) {
  Admission::Limits limits;
  limits.byte_budget = 100;
  limits.byte_budget_per_client = 60;
  Admission admission(limits);
  Admission::Bytes a(admission, "a");
  auto b = std::make_unique<Admission::Bytes>(admission, "b");
  Admission::Bytes c(admission, "c");
  EXPECT_TRUE(a.Add(60));
  EXPECT_FALSE(a.Add(1)) << "past the client's share";
  EXPECT_TRUE(b->Add(40));
  EXPECT_FALSE(c.Add(1)) << "past the whole budget";
  EXPECT_EQ(a.Held() + b->Held() + c.Held(), 100u);
  b.reset();  // given back when it goes
  EXPECT_TRUE(c.Add(40));
  a.Release();
  EXPECT_EQ(a.Held(), 0u);
  EXPECT_TRUE(a.Add(60));
}

TEST(Admission, TheEndOfAPeakIsToldOnceAndRefusalsAreCounted) {
  std::atomic<int> told{0};
  Admission::Limits limits = Connections(10000, 0);
  limits.max_refusing = 2;
  limits.on_peak_over = [&] { told.fetch_add(1); };
  Admission admission(limits);
  std::vector<Admission::Slot> slots;
  ASSERT_EQ(Fill(admission, "a", slots, Admission::kTrimPeak), Admission::kTrimPeak);
  while (slots.size() > Admission::kTrimPeak / 4 + 1) slots.pop_back();
  EXPECT_EQ(told.load(), 0);
  slots.pop_back();
  EXPECT_EQ(told.load(), 1);
  slots.clear();
  EXPECT_EQ(told.load(), 1) << "told again before a new peak";

  Admission::Slot r1 = admission.Refusal(), r2 = admission.Refusal(), r3 = admission.Refusal();
  EXPECT_TRUE(r1 && r2);
  EXPECT_FALSE(r3);
  EXPECT_EQ(admission.Open(), 2u);
  r1.Release();
  EXPECT_EQ(admission.Open(), 1u);
}

TEST(HandlerPool, ClientsTakeTurnsAndKeepToTheirShare) {
  HandlerPool pool(1, 6, 3);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::mutex mu;
  std::string order;
  auto task = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order += name + " ";
    };
  };
  ASSERT_TRUE(pool.Enqueue("g", [open] { open.wait(); }));
  for (auto until = std::chrono::steady_clock::now() + 5s; pool.Queued() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Queued(), 0u) << "the gate did not start";
  EXPECT_TRUE(pool.Enqueue("a", task("a1")));
  EXPECT_TRUE(pool.Enqueue("a", task("a2")));
  EXPECT_TRUE(pool.Enqueue("a", task("a3")));
  EXPECT_FALSE(pool.Enqueue("a", task("a4"))) << "past a's share";
  EXPECT_TRUE(pool.Enqueue("b", task("b1")));
  EXPECT_FALSE(pool.Full());
  EXPECT_TRUE(pool.Enqueue("c", task("c1")));
  EXPECT_TRUE(pool.Enqueue("c", task("c2")));
  EXPECT_TRUE(pool.Full());
  EXPECT_FALSE(pool.Enqueue("d", task("d1"))) << "past the whole queue";
  gate.set_value();
  pool.Shutdown();
  EXPECT_EQ(order, "a1 b1 c1 a2 c2 a3 ");
  EXPECT_FALSE(pool.Enqueue("a", task("late"))) << "taken after the join";
}

// Tasks that hold their thread until the gate opens, counted per client
// while they run.
class GatedTasks {
 public:
  std::function<void()> Task(const std::string& client) {
    return [this, client] {
      {
        std::lock_guard lock(mu_);
        ++running_[client];
      }
      open_.wait();
      std::lock_guard lock(mu_);
      --running_[client];
    };
  }
  size_t Running(const std::string& client) {
    std::lock_guard lock(mu_);
    return running_[client];
  }
  // Waits until `client` runs `n` tasks (at most 5 s), then a little longer
  // for any more that would start; what it runs then.
  size_t Settle(const std::string& client, size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 5s; Running(client) < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    return Running(client);
  }
  void Open() { gate_.set_value(); }

 private:
  std::mutex mu_;
  std::map<std::string, size_t> running_;
  std::promise<void> gate_;
  std::shared_future<void> open_ = gate_.get_future().share();
};

TEST(HandlerPool, AClientRunsNoMoreThanItsShareOfTheThreads) {
  struct Case {
    const char* name;
    api::engine::ThreadShare share;
    std::vector<std::pair<std::string, size_t>> posted;  // client and its tasks, in turn
    std::vector<size_t> running;                         // by each of them once settled
  };
  const std::vector<Case> cases = {
      // Four threads: the first takes half, the next half of what is left,
      // and a newcomer still finds one.
      {"fair share", {.fair = true}, {{"a", 6}, {"b", 6}, {"c", 1}}, {2, 1, 1}},
      {"a bound of its own", {.most = 1}, {{"a", 6}, {"b", 6}, {"c", 1}}, {1, 1, 1}},
      {"a bound and the fair share", {.most = 3, .fair = true}, {{"a", 6}, {"b", 6}, {"c", 6}}, {2, 1, 1}},
      {"no share: one takes every thread", {}, {{"a", 6}, {"b", 6}, {"c", 1}}, {4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedTasks tasks;
    HandlerPool pool(4, 64, 16, c.share);
    std::vector<size_t> running;
    for (size_t i = 0; i < c.posted.size(); ++i) {
      const auto& [client, n] = c.posted[i];
      for (size_t k = 0; k < n; ++k) ASSERT_TRUE(pool.Enqueue(client, tasks.Task(client)));
      running.push_back(tasks.Settle(client, c.running[i]));
    }
    EXPECT_EQ(running, c.running);
    tasks.Open();
    pool.Shutdown();  // every waiting task runs once threads come back
    EXPECT_EQ(pool.Queued(), 0u);
  }
}

// Saturated: the queue is full, or every thread is busy while a task that
// may run (a newcomer's) has waited; a client waiting for its own share
// does not count.
TEST(HandlerPool, SaturatedWhenANewClientWouldWait) {
  GatedTasks tasks;
  HandlerPool pool(2, 8, 4, {.fair = true, .starved_after = 500ms});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Enqueue("a", tasks.Task("a")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Enqueue("b", tasks.Task("b")));
  ASSERT_EQ(tasks.Settle("b", 1), 1u);
  ASSERT_EQ(tasks.Running("a"), 1u);
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(pool.Saturated()) << "only clients at their share wait";
  ASSERT_TRUE(pool.Enqueue("c", tasks.Task("c")));
  EXPECT_FALSE(pool.Saturated()) << "the newcomer has only just come";
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(pool.Saturated()) << "the newcomer waited for a thread";
  for (const char* other : {"d", "e", "f"}) ASSERT_TRUE(pool.Enqueue(other, tasks.Task(other)));
  EXPECT_TRUE(pool.Full());
  EXPECT_TRUE(pool.Saturated());
  tasks.Open();
  pool.Shutdown();
  EXPECT_FALSE(pool.Saturated());
}

}  // namespace
