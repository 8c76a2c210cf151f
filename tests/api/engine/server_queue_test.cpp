// A server given another task queue in the handler pool's place: the
// chains that may block go there, inline ones never do, and the server's
// stop shuts the queue down.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/engine/server.h"
#include "tests/fakes/fake_task_queue.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using api::engine::RequestContext;

TEST(ServerQueue, ChainsThatMayBlockGoToTheQueueItWasGiven) {
  api::engine::Engine engine;
  engine.Root().GET("/slow", {[](RequestContext& c) { c.Data(200, "text/plain", "from the queue"); }});
  engine.Root().GET("/quick", {[](RequestContext& c) { c.Data(200, "text/plain", "inline"); }}, api::engine::Runs::kInline);
  auto owned = std::make_unique<fakes::FakeTaskQueue>();
  fakes::FakeTaskQueue& queue = *owned;
  api::engine::Server server(engine, api::engine::ServerOptions{.network_threads = 1}, std::move(owned));
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  // Stopped however the test ends.
  struct Serving {
    api::engine::Server& server;
    std::thread thread{[this] { server.Run(); }};
    ~Serving() { Stop(); }
    void Stop() {
      server.Stop();
      if (thread.joinable()) thread.join();
    }
  } serving{server};

  RawClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.WaitReceived("inline", 5s)) << client.Received();
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(queue.WaitQueued(1, 5s)) << "the chain did not reach the queue";
  EXPECT_EQ(queue.Clients(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(client.WaitReceived("from the queue", 200ms)) << "answered before the queue ran it";
  ASSERT_TRUE(queue.RunNext(0ms));
  EXPECT_TRUE(client.WaitReceived("from the queue", 5s)) << client.Received();

  serving.Stop();
  EXPECT_TRUE(queue.IsShut());
}

}  // namespace
