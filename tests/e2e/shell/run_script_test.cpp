// scripts/run as a user starts it on a stack that holds libraries or none:
// what it prints is what to open, and the service's own lines go to the
// run's log file.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/comm/nats_fixture.h"
#include "tests/e2e/api/service_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Library {
  std::string id, label;
};

struct RunCase {
  const char* name;
  std::vector<Library> libraries;
  std::vector<std::string> wanted;  // lines the terminal shows; {port} is the HTTP port
};

class RunScript : public ::testing::TestWithParam<RunCase> {};

// Stores `lib` in the central database `central` as the loader does.
void Store(const std::string& central, const Library& lib, const TempDir& dir) {
  const std::string file = dir / (lib.id + ".json");
  WriteFile(file, R"({"library":{"_id":")" + lib.id + R"(","name":")" + UniqueName("runlib") + R"(","label":")" +
                      lib.label +
                      R"(","assets":[{"id":"def-a","label":"Chairs","type":10,"collection":"mesh_chairs"}]},
                      "collections":{"mesh_chairs":2},"assetcount":[]})");
  // The Redis the run's service indexes into, for the loader's mark.
  Process load({VORL_LOAD_LIBRARY, MongoUriWithDb(StackMongoUri(), central), file}, dir.Path(),
               {"REDIS=" + StackRedisAddr() + "#0"});
  ASSERT_EQ(load.Wait(std::chrono::seconds(60)), 0) << load.Err();
}

std::string WithPort(std::string line, int port) {
  const std::string key = "{port}";
  if (size_t at = line.find(key); at != std::string::npos) line.replace(at, key.size(), std::to_string(port));
  return line;
}

TEST_P(RunScript, NamesWhatItServesAndKeepsTheServiceLinesInTheLog) {
  const RunCase& c = GetParam();
  TempDir dir;
  const std::string central = UniqueName("runcentral");
  for (const Library& lib : c.libraries) Store(central, lib, dir);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string run = dir / "run";
  // A NATS of its own: the run's configuration responder answers on it, and
  // another run's responder on a shared one could answer first.
  PrivateNats nats;
  nats.Start();
  // Both streams as the terminal shows them.
  Process script({"/bin/bash", "-c", "exec \"$0\" 2>&1", SourceDir() + "/scripts/run"}, dir.Path(),
                 {"VORL_SKIP_DEPS=1", "VORL_SKIP_BUILD=1", "VORL_BUILD_DIR=" VORL_BUILD_TREE, "VORL_RUN_DIR=" + run,
                  "VORL_PORT=" + std::to_string(port), "VORL_DB_NAME=" + central, "VORL_NATS_URL=" + nats.Url(),
                  "VORL_MONGO_URI=" + StackMongoUri(), "VORL_REDIS_ADDR=" + StackRedisAddr()});
  // Whatever fails below, the script stops its service, responder and run
  // directory on SIGTERM before the collector of its output waits for them.
  struct StopScript {
    Process& p;
    ~StopScript() {
      if (p.Wait(std::chrono::milliseconds(0))) return;
      p.Signal(SIGTERM);
      (void)p.Wait(std::chrono::seconds(30));
    }
  } stop{script};
  const std::string closing = "run: ----------------------------------------------------------------------\n";
  for (const std::string& line : c.wanted)
    ASSERT_TRUE(script.WaitForOut(WithPort(line, port) + "\n", std::chrono::seconds(60))) << script.Out();
  ASSERT_TRUE(script.WaitForOut(WithPort(c.wanted.back(), port) + "\n" + closing)) << script.Out();

  EXPECT_NE(ReadFile(run + "/app.yaml").find("Dashboard:\n  LibraryList: 2\n"), std::string::npos)
      << "a local run lists the stack's libraries in the dashboard's picker";
  script.Signal(SIGTERM);
  EXPECT_EQ(script.Wait(std::chrono::seconds(30)), 0) << script.Out();
  EXPECT_NE(script.Out().find("run: the service stopped cleanly\n"), std::string::npos) << script.Out();
  const std::string log = ReadFile(dir / "last-run/service.out");
  // A line the service prints at every start.
  const std::string serviceLine = "config rediscnf => ";
  EXPECT_NE(log.find(serviceLine), std::string::npos) << log;
  EXPECT_EQ(script.Out().find(serviceLine), std::string::npos) << "the service's lines stay off the terminal";
}

INSTANTIATE_TEST_SUITE_P(
    Stack, RunScript,
    ::testing::Values(
        RunCase{"NoLibrary",
                {},
                {"run: the stack holds no library yet: scripts/load-library FILE stores one, scripts/run --demo a sample"}},
        RunCase{"TwoLibraries",
                {{"65a0000000000000000000c1", "Furniture shop"}, {"65a0000000000000000000c2", "Textures"}},
                {"run: OPEN      http://127.0.0.1:{port}/public/index.html?dbId=65a0000000000000000000c1   Furniture shop",
                 "run: OPEN      http://127.0.0.1:{port}/public/index.html?dbId=65a0000000000000000000c2   Textures"}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
