#include "conf/app_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "comm/output.h"
#include "log/logger.h"
#include "tests/support/temp_dir.h"

namespace {

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ReplaceCurrent(logging::NewDefaultLogger());
    const char* nats = getenv("NATS");
    had_nats_ = nats != nullptr;
    if (had_nats_) old_nats_ = nats;
    unsetenv("NATS");
  }
  void TearDown() override {
    logging::ReplaceCurrent(logging::NewDefaultLogger());
    conf::AppConfig = nullptr;
    if (had_nats_) setenv("NATS", old_nats_.c_str(), 1); else unsetenv("NATS");
  }

  comm::Result<conf::AppConfPtr> Load(const std::string& yaml) {
    std::string path = dir_ / ("conf" + std::to_string(++files_) + ".yaml");
    WriteFile(path, yaml);
    return conf::LoadConfFile(path);
  }

  TempDir dir_;

 private:
  int files_ = 0;
  bool had_nats_ = false;
  std::string old_nats_;
};

TEST_F(ConfTest, ConversionTable) {
  struct Case {
    const char* yaml;
    std::string name;
    int32_t port;
    int64_t timeout;
  };
  const Case cases[] = {
      {"PORT: \"8080\"", "", 8080, 0},
      {"port: 0x1F90", "", 8080, 0},
      {"Port: \"0x1F90\"", "", 8080, 0},
      {"port: \"0b1010\"", "", 10, 0},
      {"port: \"017\"", "", 15, 0},
      {"port: 017", "", 15, 0},
      {"port: \"-12\"", "", -12, 0},
      {"port: \"\"", "", 0, 0},
      {"port: 8080.9", "", 8080, 0},
      {"port: -3.7", "", -3, 0},
      {"port: true", "", 1, 0},
      {"port: false", "", 0, 0},
      {"port: 4294975376", "", 8080, 0},  // 2^32 + 8080, truncated to 32 bits
      {"jwt: {timeouthour: 4294975376}", "", 0, 4294975376},
      {"jwt: {TimeoutHour: \"9223372036854775807\"}", "", 0, 9223372036854775807},
      {"name: 42", "42", 0, 0},
      {"name: 0x10", "16", 0, 0},
      {"name: \"0x10\"", "0x10", 0, 0},
      {"name: 2.50", "2.5", 0, 0},
      {"name: 1e21", "1000000000000000000000", 0, 0},
      {"name: 0.0000001", "0.0000001", 0, 0},
      {"name: .5", "0.5", 0, 0},
      {"name: 1.", "1", 0, 0},
      {"name: 1e", "1e", 0, 0},
      {"name: 1.2.3", "1.2.3", 0, 0},
      {"name: -.inf", "-Inf", 0, 0},
      {"port: 1e3", "", 1000, 0},
      {"name: true", "1", 0, 0},
      {"name: FALSE", "0", 0, 0},
      {"name: yes", "yes", 0, 0},
      {"name: \"true\"", "true", 0, 0},
      {"name: ~", "", 0, 0},
      {"name: |\n  two\n  lines\n", "two\nlines\n", 0, 0},
      {"Name: first\nNAME: second", "second", 0, 0},
      {"name: &a vorl\nversion: *a", "vorl", 0, 0},
  };
  for (const auto& c : cases) {
    auto [record, err] = Load(c.yaml);
    ASSERT_FALSE(err) << c.yaml << ": " << err.Message();
    ASSERT_TRUE(record) << c.yaml;
    EXPECT_EQ(record->Name, c.name) << c.yaml;
    EXPECT_EQ(record->Port, c.port) << c.yaml;
    EXPECT_EQ(record->Jwt.TimeoutHour, c.timeout) << c.yaml;
  }
}

TEST_F(ConfTest, EveryFieldInAnyCase) {
  auto [record, err] = Load(R"(
NAME: vorl
version: "1.2"
JWT: {REALM: r, key: k, TimeOutHour: 3}
redis: {addr: "127.0.0.1:6379", PASSWORD: p, db: 2}
Log: {FILENAME: /tmp/x.log, level: -1, servicename: stat}
port: 9000
mongo: {dsn: "mongodb://h/db?x=1", database: db}
debug: {userid: u1, UserPhone: "138", userrole: admin}
nats: {url: "nats://h:4222", maxreconnect: -1, RECONNDELAYSECOND: 5, queue: vorl-intake, STREAM: ASSET_EVENTS,
       ackwaitsecond: 7, MaxDeliver: 9, streamreplicas: 3}
)");
  ASSERT_FALSE(err) << err.Message();
  const conf::AppConf& c = *record;
  EXPECT_EQ(c.Name, "vorl");
  EXPECT_EQ(c.Version, "1.2");
  EXPECT_EQ(c.Jwt.Realm, "r");
  EXPECT_EQ(c.Jwt.Key, "k");
  EXPECT_EQ(c.Jwt.TimeoutHour, 3);
  EXPECT_EQ(c.Redis.Addr, "127.0.0.1:6379");
  EXPECT_EQ(c.Redis.Password, "p");
  EXPECT_EQ(c.Redis.Db, 2);
  EXPECT_EQ(c.Log.FileName, "/tmp/x.log");
  EXPECT_EQ(c.Log.Level, -1);
  EXPECT_EQ(c.Log.ServiceName, "stat");
  EXPECT_EQ(c.Port, 9000);
  EXPECT_EQ(c.Mongo.DSN, "mongodb://h/db?x=1");
  EXPECT_EQ(c.Mongo.Database, "db");
  EXPECT_EQ(c.Debug.UserId, "u1");
  EXPECT_EQ(c.Debug.UserPhone, "138");
  EXPECT_EQ(c.Debug.UserRole, "admin");
  EXPECT_EQ(c.Nats.Url, "nats://h:4222");
  EXPECT_EQ(c.Nats.MaxReconnect, -1);
  EXPECT_EQ(c.Nats.ReconnDelaySecond, 5);
  EXPECT_EQ(c.Nats.Queue, "vorl-intake");
  EXPECT_EQ(c.Nats.Stream, "ASSET_EVENTS");
  EXPECT_EQ(c.Nats.AckWaitSecond, 7);
  EXPECT_EQ(c.Nats.MaxDeliver, 9);
  EXPECT_EQ(c.Nats.StreamReplicas, 3);
}

TEST_F(ConfTest, MongoCreateTimeIndexIsOnUnlessTurnedOff) {
  const struct {
    const char* yaml;
    int32_t want;
  } cases[] = {
      {"name: x", 1},
      {"mongo: {dsn: d}", 1},
      {"mongo: {createTimeIndex: false}", 0},
      {"MONGO: {CREATETIMEINDEX: FALSE}", 0},
      {"mongo: {createtimeindex: true}", 1},
      {"mongo: {createTimeIndex: 0}", 0},
      {"mongo: {createTimeIndex: ~}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto [record, err] = Load(c.yaml);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(record->Mongo.CreateTimeIndex, c.want);
  }
}

// The store's bounds: read in any letter case; absent, 0 or negative is
// the default, and a bound is at most a day.
TEST_F(ConfTest, MongoBoundsAreReadAndDefaulted) {
  auto [record, err] = Load(
      "mongo: {connectTimeoutSecond: 2, SERVERSELECTIONTIMEOUTSECOND: 3, sockettimeoutsecond: 4,\n"
      "        OperationTimeoutSecond: 0, requestTimeoutSecond: -1}");
  ASSERT_FALSE(err) << err.Message();
  const conf::MongoConf& m = record->Mongo;
  EXPECT_EQ(m.ConnectTimeoutSecond, 2);
  EXPECT_EQ(m.ServerSelectionTimeoutSecond, 3);
  EXPECT_EQ(m.SocketTimeoutSecond, 4);
  EXPECT_EQ(conf::MongoConf::Bound(m.SocketTimeoutSecond, conf::MongoConf::kSocketTimeoutSecond), 4);
  EXPECT_EQ(conf::MongoConf::Bound(m.OperationTimeoutSecond, conf::MongoConf::kOperationTimeoutSecond),
            conf::MongoConf::kOperationTimeoutSecond);
  EXPECT_EQ(conf::MongoConf::Bound(m.RequestTimeoutSecond, conf::MongoConf::kRequestTimeoutSecond),
            conf::MongoConf::kRequestTimeoutSecond);
  EXPECT_EQ(conf::MongoConf::Bound(int64_t{1} << 40, 5), 86400);
}

TEST_F(ConfTest, NoErrorCases) {
  const char* cases[] = {
      "",
      "# only a comment\n",
      "---\n",
      "unknown: 1\nother: [1, 2]\nnested: {a: {b: c}}",
      "mongo: {dsn: \"mongodb://u:p@h/db?x=1\", extra: [1]}\nlog: {color: {x: 1}}",
      "jwt:\nlog: ~",
  };
  for (const char* yaml : cases) {
    auto [record, err] = Load(yaml);
    ASSERT_FALSE(err) << yaml << ": " << err.Message();
    ASSERT_TRUE(record) << yaml;
    EXPECT_EQ(record->Port, 0) << yaml;
    EXPECT_EQ(record->Name, "") << yaml;
    EXPECT_EQ(record->Log.Level, 0) << yaml;
  }
}

TEST_F(ConfTest, DecodingErrorsNameEveryFailedField) {
  struct Case {
    const char* yaml;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"port: http", {"'Port'"}},
      {"port: \"2147483648\"", {"'Port'"}},
      {"port: \"0x\"", {"'Port'"}},
      {"port: \"08\"", {"'Port'"}},
      {"port: \"1e3\"", {"'Port'"}},
      {"port: 1e30", {"'Port'"}},
      {"port: .nan", {"'Port'"}},
      {"port: [1]", {"'Port'"}},
      {"port: {a: 1}", {"'Port'"}},
      {"name: [a, b]", {"'Name'"}},
      {"jwt: 5", {"'Jwt'"}},
      {"nats: [a]", {"'Nats'"}},
      {"jwt: {timeouthour: x}", {"'Jwt.TimeoutHour'"}},
      {"port: x\nname: {a: 1}\nlog: {level: \"-2147483649\"}\nredis: {db: no}\nversion: ok",
       {"4 error(s)", "'Port'", "'Name'", "'Log.Level'", "'Redis.Db'"}},
  };
  for (const auto& c : cases) {
    auto [record, err] = Load(c.yaml);
    ASSERT_TRUE(err) << c.yaml;
    for (const auto& f : c.fields) EXPECT_NE(err.Message().find(f), std::string::npos) << c.yaml << ": " << err.Message();
    EXPECT_EQ(err.Message().find("Version"), std::string::npos) << err.Message();
  }
}

TEST_F(ConfTest, SyntaxErrors) {
  const char* cases[] = {"port: [1, 2\n", "a: b: c\n", "a: 'x' y\n", "{a: 1\n", "just a scalar\n", "- a list\n"};
  for (const char* yaml : cases) {
    auto [record, err] = Load(yaml);
    ASSERT_TRUE(err) << yaml;
    EXPECT_EQ(err.Message().rfind("While parsing config: ", 0), 0u) << err.Message();
  }
}

TEST_F(ConfTest, MissingFileIsLoggedAndReturnsTheOpenError) {
  std::string path = dir_ / "missing.yaml";
  std::string printed;
  int id = comm::AddOutputListener([&](std::string_view s) { printed += s; });
  auto [record, err] = conf::LoadConfFile(path);
  comm::RemoveOutputListener(id);
  EXPECT_FALSE(record);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + path + ": No such file or directory");
  boost::json::object line = boost::json::parse(printed).as_object();
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["message"].as_string(), "can not open file:" + path);
  EXPECT_EQ(line["service"], "vorl");
}

TEST_F(ConfTest, DirectoryIsAReadError) {
  auto [record, err] = conf::LoadConfFile(dir_.Path().string());
  ASSERT_TRUE(err);
  EXPECT_FALSE(record);
}

struct EnvCase {
  const char* name;
  const char* nats;  // null: unset
  std::string url;
  std::string line;
};

TEST_F(ConfTest, NewAppConfNatsOverrideAndLine) {
  const EnvCase cases[] = {
      {"unset", nullptr, "nats://file:4222", "Env NATS=> \n"},
      {"empty", "", "nats://file:4222", "Env NATS=> \n"},
      {"set", "nats://env:4222", "nats://env:4222", "Env NATS=> nats://env:4222\n"},
      {"with password", "nats://u:secret@env:4222", "nats://u:secret@env:4222", "Env NATS=> nats://u:***@env:4222\n"},
  };
  for (const auto& c : cases) {
    if (c.nats) setenv("NATS", c.nats, 1); else unsetenv("NATS");
    std::string path = dir_ / "app.yaml";
    WriteFile(path, "nats: {url: \"nats://file:4222\"}\nlog: {filename: " + (dir_ / "app.log") + "}\n");
    std::string printed;
    int id = comm::AddOutputListener([&](std::string_view s) { printed += s; });
    auto [record, err] = conf::NewAppConf(path);
    comm::RemoveOutputListener(id);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(record->Nats.Url, c.url) << c.name;
    EXPECT_EQ(printed, c.line) << c.name;
    EXPECT_EQ(conf::AppConfig, record) << c.name;
  }
}

TEST_F(ConfTest, NewAppConfInstallsTheFileLogger) {
  std::string path = dir_ / "app.yaml";
  std::string log = dir_ / "logs/app.log";
  WriteFile(path, "log: {filename: " + log + ", level: -1, servicename: stat}\n");
  auto [record, err] = conf::NewAppConf(path);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(log));
  std::string printed;
  int id = comm::AddOutputListener([&](std::string_view s) { printed += s; });
  logging::Errorf("after loading");
  comm::RemoveOutputListener(id);
  std::string written = ReadFile(log);
  EXPECT_NE(written.find(R"("message":"after loading","service_name":"stat")"), std::string::npos) << written;
  EXPECT_EQ(printed, written) << "level -1 adds the console copy";
}

TEST_F(ConfTest, NewAppConfFailureKeepsTheDefaultLogger) {
  auto before = logging::Current();
  std::string path = dir_ / "bad.yaml";
  WriteFile(path, "port: nope\n");
  auto [record, err] = conf::NewAppConf(path);
  EXPECT_TRUE(err);
  EXPECT_EQ(logging::Current(), before);
  EXPECT_EQ(conf::AppConfig, nullptr);
}

}  // namespace
