// A password or token in a URL, connection string or Redis text never shows
// on standard output, standard error or in the log file, whatever it holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "comm/nats.h"
#include "comm/nats_config_mongo.h"
#include "comm/nats_config_redis.h"
#include "conf/app_conf.h"
#include "log/logger.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/servers.h"
#include "tools/configer/configer.h"

namespace {

using namespace std::chrono_literals;

// The two halves of every secret; neither may be printed.
const std::vector<std::string> kSecretParts = {"Kx9q", "Wm4z"};

// The userinfo goes into the NATS and MongoDB URLs exactly as written, without escaping, so its
// reserved characters reach the code that parses and masks those URLs.
struct Credential {
  const char* name;
  std::string userinfo;  // "user:password", or a token alone
  int hosts = 1;
};

// Each entry puts a different text between the two secret halves. Masking that ended at the first
// "@" of "app:Kx9q@Wm4z" would still show "Wm4z", which is why the halves are searched for
// separately.
const Credential kCredentials[] = {
    {"comma", "app:Kx9q,Wm4z"},
    {"at", "app:Kx9q@Wm4z"},
    {"colon", "app:Kx9q:Wm4z"},
    {"slash", "app:Kx9q/Wm4z"},
    {"hash", "app:Kx9q#Wm4z"},
    {"percent-escapes", "app:Kx9q%2C%40%3AWm4z"},
    {"token alone", "Kx9q-Wm4z"},
    {"several hosts", "app:Kx9q,@:/#Wm4z", 2},
};

// The URL must have a scheme: without "://" the sum npos + 3 wraps to 2 and the first two
// characters are cut off.
std::string HostPort(const std::string& url) { return url.substr(url.find("://") + 3); }

// For two hosts the whole URL is repeated, scheme and userinfo included, so the secret occurs
// twice in one text; MongoUrl repeats only the host.
std::string NatsUrl(const Credential& c, const std::string& hostPort) {
  std::string one = "nats://" + c.userinfo + "@" + hostPort;
  return c.hosts == 1 ? one : one + "," + one;
}

std::string MongoUrl(const Credential& c) {
  std::string host = HostPort(StackMongoUri());
  host.pop_back();  // the trailing "/"
  std::string hosts = c.hosts == 1 ? host : host + "," + host;
  return "mongodb://" + c.userinfo + "@" + hosts +
         "/lib?authSource=admin&serverSelectionTimeoutMS=500&connectTimeoutMS=500";
}

// Splits at the first colon only: "app:Kx9q:Wm4z" gives user "app" and password "Kx9q:Wm4z", and a
// token without a colon becomes the password of an empty user. The "#" case puts the field
// separator itself inside the password.
std::string RedisText(const Credential& c) {
  size_t colon = c.userinfo.find(':');
  std::string user = colon == std::string::npos ? "" : c.userinfo.substr(0, colon);
  std::string password = colon == std::string::npos ? c.userinfo : c.userinfo.substr(colon + 1);
  return StackRedisAddr() + "#0#" + user + "#" + password;
}

// A file that cannot be opened reads as an empty string, which would pass ExpectNoSecret; the
// caller therefore also looks for a line that must be there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// In any case: the MongoDB driver prints host names in lower case.
void ExpectNoSecret(const std::string& where, const std::string& text) {
  std::string lower = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string part : kSecretParts) {
    for (char& ch : part) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find(part), std::string::npos) << where << ":\n" << text;
  }
}

class SecretLines : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MONGO");
    unsetenv("REDIS");
    dir_ = std::filesystem::temp_directory_path() / ("vorl-mask-" + UniqueName("d"));
    std::filesystem::create_directories(dir_);
  }
  // Environment, logger and conf::AppConfig outlive the fixture, so they are reset for later tests
  // in this process. gtest also runs this after a failed ASSERT in the test body.
  void TearDown() override {
    unsetenv("NATS");
    unsetenv("MONGO");
    unsetenv("REDIS");
    logging::ReplaceCurrent(logging::NewDefaultLogger());
    conf::AppConfig = nullptr;
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// Every line that can show a connection text, for each kind of secret.
TEST_F(SecretLines, NoPathPrintsThePassword) {
  // Two servers, because the loop stops and restarts this one while configBus must keep answering
  // on the other.
  PrivateNats nats;           // restarted for the reconnection line
  PrivateNats configServer;  // answers the configuration requests
  auto configBus = Connect(configServer.Url());
  configer::Values values;
  for (size_t i = 0; i < std::size(kCredentials); ++i) {
    values["mongo" + std::to_string(i)] = MongoUrl(kCredentials[i]);
    values["redis" + std::to_string(i)] = RedisText(kCredentials[i]);
  }
  // The responder gets its own copy of the finished map, so later changes to `values` would not
  // reach it.
  configBus->AddReplyers(configer::MakeReplyers(std::make_shared<const configer::Values>(values)));
  StartRun(configBus);

  api::Service svc;
  svc.Engine = api::NewHttpEngine("mask-key-123");
  std::string failure;
  // The handler holds a reference to `failure`, so one route serves every credential: the loop
  // sets the text before it sends the request.
  svc.Engine->Group("/raw").GET("/boom", {[&failure](api::engine::RequestContext&) { throw std::runtime_error(failure); }});
  // Port 0 lets the system pick a free port; the requests below ask the engine which one it got.
  ASSERT_FALSE(svc.Engine->Listen("127.0.0.1:0"));
  std::thread serving([&] { svc.Engine->Serve(); });

  for (size_t i = 0; i < std::size(kCredentials); ++i) {
    const Credential& c = kCredentials[i];
    SCOPED_TRACE(c.name);
    std::string logFile = (dir_ / (std::to_string(i) + ".log")).string();
    std::string yaml = dir_ / (std::to_string(i) + ".yaml");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before NewAppConf reads it.
    std::ofstream(yaml) << "Name: stat\nLog:\n  FileName: " << logFile << "\n  Level: -1\n";
    std::string natsUrl = NatsUrl(c, HostPort(nats.Url()));
    setenv("NATS", natsUrl.c_str(), 1);
    setenv("REDIS", RedisText(c).c_str(), 1);

    // Capturing has to start before NewAppConf, which prints the first of the lines checked here.
    OutputCapture out;  // the printed lines, which also reach standard output
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      auto [record, err] = conf::NewAppConf(yaml);
      ASSERT_FALSE(err) << err.Message();
    }
    // Counting the line proves that it was printed at all; without this, finding no secret in the
    // output would prove nothing. The counts below serve the same end.
    EXPECT_EQ(out.Count("Env NATS=>"), 1u);

    auto [bus, busErr] = comm::NewNatsBus(natsUrl, 5, 1);
    EXPECT_EQ(out.Count("conning to nats ====> "), 1u);
    // Both outcomes are accepted, since not every one of these URLs need be usable; either branch
    // requires its own line to appear.
    if (busErr) {
      logging::Errorf("nats: %s", busErr);
      EXPECT_EQ(out.Count("conn to nats failed ====> "), 1u);
    } else {
      StartRun(bus, false);
      // Restarting the server under a live connection is what brings out the reconnection line.
      nats.Stop();
      nats.Start();
      EXPECT_TRUE(out.WaitFor("Got reconnected to ")) << out.All();
    }

    try {
      auto [mongo, mongoErr] = configBus->NewMongoDBFromConfigDev("mongo" + std::to_string(i), 2s);
      if (mongoErr) logging::Errorf("mongo: %s", mongoErr);
    } catch (const comm::Exception& e) {
      logging::Errorf("mongo: %s", e.what());
      ExpectNoSecret("the MongoDB failure", e.what());
    }
    EXPECT_EQ(out.Count("config mongodns => "), 1u);
    EXPECT_EQ(out.Count("env mongodns => "), 1u);

    {
      auto [redis, redisErr] = configBus->NewRedisFromConfigDev("redis" + std::to_string(i), 2s);
      ASSERT_FALSE(redisErr) << redisErr.Message();
    }
    EXPECT_EQ(out.Count("config rediscnf => "), 1u);
    EXPECT_EQ(out.Count("env rediscnf => "), 1u);
    // The same secret with and without a scheme; createRedisClient must refuse both, so that its
    // error text can be examined.
    for (const std::string& text : {"redis://" + c.userinfo + "@" + StackRedisAddr(), c.userinfo + "@" + StackRedisAddr()}) {
      auto [client, err] = comm::createRedisClient(text);
      ASSERT_TRUE(err) << text;
      ExpectNoSecret("the Redis error", err.Message());
      logging::Errorf("redis: %s", err);
    }

    failure = "cannot reach " + MongoUrl(c);
    // The header carries a second secret into the failure report, beside the one in the exception
    // text.
    HttpReply r = HttpDo(svc.Engine->Port(), "GET", "/raw/boom", {{"X-Upstream", natsUrl}});
    EXPECT_EQ(r.status, 500);

    // Reading the captures also ends them, so failure messages of the checks below are shown and
    // not swallowed.
    std::string err = testing::internal::GetCapturedStderr();
    ExpectNoSecret("standard output", testing::internal::GetCapturedStdout());
    EXPECT_NE(err.find("request failure: cannot reach mongodb://"), std::string::npos) << err;
    EXPECT_NE(err.find("X-Upstream: nats://"), std::string::npos) << err;
    ExpectNoSecret("the printed lines", out.All());
    ExpectNoSecret("standard error", err);
    logging::ReplaceCurrent(logging::NewDefaultLogger());
    std::string log = ReadFile(logFile);
    EXPECT_NE(log.find("redis: "), std::string::npos) << log;
    ExpectNoSecret("the log file", log);
  }
  // Stop comes before join, which waits for Serve to return.
  svc.Engine->Stop();
  serving.join();
}

}  // namespace
