// MongoDB (the FerretDB process) stopped or paused under the running
// service and started again: bounded error answers meanwhile, no snapshot
// and no crash for the events of the outage, and a working service
// afterwards without a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "tests/e2e/fault/fault_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Endpoint {
  const char* name;
  std::string target;
  std::string body;
};

std::vector<Endpoint> StatisticsEndpoints(const ServiceProcess& service, const Library& lib) {
  return {{"types", TypesTarget(service.Name(), lib.id), ""},
          {"info", InfoTarget(service.Name()), InfoBody(lib.id)}};
}

struct OutageCase {
  const char* name;
  std::string query;  // of the "tree-mongo" connection string
  std::chrono::seconds answer_within;
};

// Every endpoint answers errorNo 200 again within 40 s.
void ExpectRecovered(const ServiceProcess& service, const std::vector<Endpoint>& endpoints) {
  for (const auto& e : endpoints) {
    int64_t no = -1;
    std::string last;
    for (auto deadline = Clock::now() + 40s; Clock::now() < deadline && no != 200;) {
      HttpReply reply = HttpGet(service.Port(), e.target, e.body);
      no = EnvelopeErrorNo(reply.body);
      last = reply.body + reply.error;
      if (no != 200) std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(no, 200) << e.name << " did not recover: " << last;
  }
}

void RunOutage(const PrivateStack& stack, const OutageCase& c) {
  const std::string default_db = UniqueName("fault_mongo");
  Library lib = SeedLibrary(stack, default_db, {"live", "outage"}, "items", 3);
  ServiceProcess service(stack, {.db_name = default_db, .mongo_query = c.query});
  EventPublisher publisher(stack.NatsUrl());
  const auto endpoints = StatisticsEndpoints(service, lib);

  for (const auto& e : endpoints) {
    HttpReply reply = HttpGet(service.Port(), e.target, e.body);
    ASSERT_EQ(EnvelopeErrorNo(reply.body), 200) << e.name << ": " << reply.body << reply.error;
  }
  ASSERT_EQ(publisher.Publish("asset.added", "live", lib.id), NATS_OK);
  ASSERT_TRUE(service.Out().WaitFor("action add data =>\n", 20s));

  ASSERT_EQ(stack.Run("stop-mongo"), 0);

  // Several requests at once on each endpoint: each answers the error
  // envelope, none waits for MongoDB beyond a bounded time.
  std::vector<std::future<std::pair<HttpReply, Clock::duration>>> pending;
  for (int round = 0; round < 3; ++round) {
    for (const auto& e : endpoints) {
      pending.push_back(std::async(std::launch::async, [&service, e] {
        auto t0 = Clock::now();
        HttpReply reply = HttpGet(service.Port(), e.target, e.body, 40s);
        return std::pair{reply, Clock::now() - t0};
      }));
    }
  }
  // Routes that need no database answer at once meanwhile.
  HttpReply print = HttpGet(service.Port(), "/" + service.Name() + "/test/print", "", 5s);
  EXPECT_EQ(print.status, 200) << print.error;

  // Events of the outage are received and given up with their dump.
  size_t dumps_before = service.Out().Count("action database data =>\n");
  size_t stored_before = service.Out().Count("action add data =>\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(publisher.Publish("asset.removed", "outage", lib.id), NATS_OK);
  ASSERT_EQ(publisher.Flush(5s), NATS_OK);

  for (size_t i = 0; i < pending.size(); ++i) {
    auto [reply, took] = pending[i].get();
    const char* name = endpoints[i % endpoints.size()].name;
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.error;
    EXPECT_EQ(EnvelopeErrorNo(reply.body), 500) << name << ": " << reply.body;
    EXPECT_LT(took, c.answer_within) << name << " waited "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                     << " ms for the stopped MongoDB";
  }
  EXPECT_TRUE(service.Out().WaitFor("action database data =>\n", 40s, dumps_before + 2))
      << "the events of the outage were not handled";
  EXPECT_EQ(service.Out().Count("action add data =>\n"), stored_before) << "a snapshot while MongoDB was down";
  ASSERT_TRUE(service.Running()) << service.Err().Text();

  ASSERT_EQ(stack.Run("start-mongo"), 0);

  ExpectRecovered(service, endpoints);
  ASSERT_EQ(publisher.Publish("asset.added", "live", lib.id), NATS_OK);
  EXPECT_TRUE(service.Out().WaitFor("action add data =>\n", 20s, stored_before + 1));
  std::vector<std::string> ids;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    ids = SnapshotDefIds(stack, lib);
    if (std::count(ids.begin(), ids.end(), "live") >= 2) break;
  }
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "live"), 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "outage"), 0);
  EXPECT_TRUE(service.Running());
}

TEST(MongoOutage, ErrorsWhileDownAndRecoveryWithoutRestart) {
  const OutageCase cases[] = {
      // The driver's own default would hold each request for 30 s.
      {"no wait in the connection string", "connectTimeoutMS=3000", 15s},
      {"the connection string's own wait", "connectTimeoutMS=3000&serverSelectionTimeoutMS=1000", 4s},
  };
  PrivateStack stack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutage(stack, c);
    ASSERT_EQ(stack.Run("start-mongo"), 0);  // whatever the case left behind
    if (HasFatalFailure()) break;
  }
}

// The FerretDB process of a stack paused with SIGSTOP: it keeps its
// sockets, accepts connections and answers nothing. Continued when it goes.
class PausedMongo {
 public:
  explicit PausedMongo(const PrivateStack& stack) {
    std::ifstream(stack.Dir() + "/mongo.pid") >> pid_;
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~PausedMongo() { Continue(); }
  bool Paused() const { return pid_ > 0; }
  void Continue() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

struct PauseCase {
  const char* name;
  std::string mongo;  // lines of the Mongo section
  std::chrono::seconds answer_within;
};

void RunPause(const PrivateStack& stack, const PauseCase& c) {
  const std::string default_db = UniqueName("fault_pause");
  Library lib = SeedLibrary(stack, default_db, {"a", "b", "c"}, "items", 3);
  ServiceProcess service(stack, {.db_name = default_db, .extra_yaml = "Mongo:\n" + c.mongo});
  const auto endpoints = StatisticsEndpoints(service, lib);
  for (const auto& e : endpoints) {
    HttpReply reply = HttpGet(service.Port(), e.target, e.body);
    ASSERT_EQ(EnvelopeErrorNo(reply.body), 200) << e.name << ": " << reply.body << reply.error;
  }

  PausedMongo paused(stack);
  ASSERT_TRUE(paused.Paused());
  std::vector<std::future<std::pair<HttpReply, Clock::duration>>> pending;
  for (int round = 0; round < 4; ++round) {
    for (const auto& e : endpoints) {
      pending.push_back(std::async(std::launch::async, [&service, e] {
        auto t0 = Clock::now();
        HttpReply reply = HttpGet(service.Port(), e.target, e.body, 30s);
        return std::pair{reply, Clock::now() - t0};
      }));
    }
    std::this_thread::sleep_for(1s);  // some come after the pause is noticed
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    auto [reply, took] = pending[i].get();
    const char* name = endpoints[i % endpoints.size()].name;
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.error;
    EXPECT_EQ(EnvelopeErrorNo(reply.body), 500) << name << ": " << reply.body;
    EXPECT_LT(took, c.answer_within) << name << " waited "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                     << " ms for the paused MongoDB";
  }
  paused.Continue();
  ExpectRecovered(service, endpoints);
  EXPECT_TRUE(service.Running());
}

// A store that never answers: every statistics request, those with a
// lookup in flight and those that come later, answers its error within the
// store's bounds instead of waiting for the whole pause; afterwards the
// service answers again without a restart.
TEST(MongoOutage, APausedServerIsAnsweredWithinTheStoreBounds) {
  const PauseCase cases[] = {
      // The driver gives up on each operation.
      {"socket bound", "  SocketTimeoutSecond: 3\n  ServerSelectionTimeoutSecond: 2\n  OperationTimeoutSecond: 2\n",
       12s},
      // The request stops waiting while the driver still waits.
      {"request deadline", "  SocketTimeoutSecond: 60\n  RequestTimeoutSecond: 3\n", 8s},
  };
  PrivateStack stack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunPause(stack, c);
    if (HasFatalFailure()) break;
  }
}

}  // namespace
