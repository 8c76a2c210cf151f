// Start-up of the durable intake on a cluster that is not ready yet: three
// instances started while a fresh three-node cluster is still electing its
// JetStream leader all come up and take events.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/cluster/cluster_fixture.h"

namespace {

using namespace std::chrono_literals;

// A fresh cluster in a directory of its own, started in the background by
// scripts/stack start-cluster (which returns once JetStream is healthy).
class ClusterStarting {
 public:
  ClusterStarting() {
    starter_ = std::thread([this] { status_ = RunStackCommand("start-cluster", dir_.Path().string()); });
  }
  ~ClusterStarting() {
    if (starter_.joinable()) starter_.join();
    RunStackCommand("stop", dir_.Path().string());
  }
  // Once every node accepts client connections: their URLs. JetStream has
  // then most likely no leader yet.
  std::string WaitListening(std::chrono::milliseconds timeout) {
    std::string urls;
    for (const char* node : {"nats1", "nats2", "nats3"}) {
      const std::string file = dir_ / (std::string(node) + ".port");
      int port = 0;
      if (!WaitUntil(
              [&] {
                if (!std::filesystem::exists(file)) return false;
                port = std::atoi(ReadFile(file).c_str());
                return port > 0 && TcpReachable("127.0.0.1", port, 200);
              },
              timeout))
        return "";
      urls += (urls.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
    }
    return urls;
  }
  // The status of start-cluster.
  int Join() {
    if (starter_.joinable()) starter_.join();
    return status_;
  }

 private:
  TempDir dir_;
  int status_ = -1;
  std::thread starter_;
};

// Three instances, each started on a thread of its own at the same moment.
// A child dies with the thread that started it, so each thread keeps its
// instance until the group goes away.
class TogetherStarted {
 public:
  TogetherStarted(const PrivateStack& stack, const ServiceOptions& options) : services(3) {
    for (size_t i = 0; i < services.size(); ++i) {
      threads_.emplace_back([this, &stack, options, i] {
        try {
          services[i] = std::make_unique<ServiceProcess>(stack, options);
        } catch (const std::exception&) {
          // Reported by the fixture; the place stays empty.
        }
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return done_; });
        lock.unlock();
        services[i].reset();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_ == services.size(); });
  }
  ~TogetherStarted() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::vector<std::unique_ptr<ServiceProcess>> services;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t started_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

TEST(ClusterStartup, ThreeInstancesOnAFreshClusterAllServe) {
  PrivateStack stack;  // MongoDB for the instances; its own NATS stays unused
  const std::string central = UniqueName("startup_central");
  CountedLibrary lib(stack, central, 1);
  constexpr int kRuns = 10;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ClusterStarting cluster;
    const std::string urls = cluster.WaitListening(30s);
    ASSERT_FALSE(urls.empty());
    const ServiceOptions options{
        .db_name = central,
        .nats_url = urls,
        .nats_settings = "  Stream: ASSET_EVENTS\n  Queue: vorl-durable\n  StreamReplicas: 3\n  AckWaitSecond: 5\n"};
    TogetherStarted together(stack, options);
    auto& services = together.services;
    ASSERT_EQ(cluster.Join(), 0);
    for (size_t i = 0; i < services.size(); ++i) {
      SCOPED_TRACE("instance " + std::to_string(i));
      ASSERT_TRUE(services[i]);
      EXPECT_TRUE(WaitUntil([&] { return HttpGet(services[i]->Port(), "/readyz").status == 200; }, 30s))
          << HttpGet(services[i]->Port(), "/readyz").body << services[i]->Out().Text() << services[i]->Err().Text();
      EXPECT_TRUE(services[i]->Running()) << services[i]->Err().Text();
      // No error without its reason: no line ends in a bare "Error".
      static const std::regex bare(R"((^|[ :])Error$)", std::regex::multiline);
      EXPECT_FALSE(std::regex_search(services[i]->Out().Text(), bare)) << services[i]->Out().Text();
      EXPECT_FALSE(std::regex_search(services[i]->Err().Text(), bare)) << services[i]->Err().Text();
    }
    // The stream takes an event and one of them stores it.
    const size_t before = lib.Snapshots().size();
    lib.AddItem(0);
    JsPublisher pub(urls);
    ASSERT_TRUE(pub.Publish("asset.added", EventJson(lib.Def(0), lib.Id()), "startup" + std::to_string(run)));
    EXPECT_TRUE(WaitUntil([&] { return lib.Snapshots().size() > before; }, 30s));
    for (auto& service : services) {
      service->Signal(SIGTERM);
      EXPECT_TRUE(service->Wait(10s));
    }
  }
}

}  // namespace
