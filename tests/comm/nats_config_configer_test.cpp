#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "comm/nats.h"
#include "comm/nats_config.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

TEST(Configer, AnswersBothSubjectsFromTheFile) {
  PrivateNats server;
  std::string file = testing::TempDir() + UniqueName("configer") + ".yaml";
  {
    std::ofstream yaml(file);
    yaml << "tree-mongo: \"mongodb://u:p@127.0.0.1:27017/lib?authSource=admin\"\n"
         << "redis: 127.0.0.1:6379#0\n"
         << "quoted: 'say \"hi\" \\ there'\n";
  }
  ChildProcess configer({VORL_CONFIGER, server.Url(), file});
  ASSERT_TRUE(configer.WaitForOutput("nats bus Connected")) << configer.Output();
  auto bus = Connect(server.Url());

  std::string value;
  comm::Error err;
  for (int i = 0; i < 100; ++i) {
    auto answer = bus->RequestConfigDev("redis", 500ms);
    value = answer.value;
    err = answer.err;
    if (!err) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(value, "127.0.0.1:6379#0");

  auto [mongo, err2] = bus->RequestConfig("tree-mongo");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(mongo, "mongodb://u:p@127.0.0.1:27017/lib?authSource=admin");

  auto [quoted, err3] = bus->RequestConfig("quoted");
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(quoted, "say \"hi\" \\ there");

  for (const char* subject : {"request.configer", "request.configer.dev"}) {
    SCOPED_TRACE(subject);
    comm::NatsResponse resp;
    ASSERT_FALSE(bus->Request(subject, comm::ReqConfiger{"no-such-key"}, 2s, &resp));
    EXPECT_EQ(resp.ErrorNo, 400);
    EXPECT_NE(resp.ErrorDesc.find("\"no-such-key\""), std::string::npos) << resp.ErrorDesc;
    EXPECT_EQ(resp.Result, "");
  }
  // A request without a key does not reuse the previous one.
  comm::NatsResponse empty;
  ASSERT_FALSE(bus->Request("request.configer", boost::json::value(boost::json::object{}), 2s, &empty));
  EXPECT_EQ(empty.ErrorNo, 400);

  EXPECT_EQ(configer.Output().find("mongodb://u:p@"), std::string::npos);
  std::remove(file.c_str());
}

TEST(Configer, RefusesAMissingFile) {
  ChildProcess configer({VORL_CONFIGER, "nats://127.0.0.1:1", "/nonexistent/configer.yaml"});
  int status = configer.Wait(10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
