// The install tree: `cmake --install` of this build under a temporary
// prefix, its unit file naming what was installed, and the installed service
// started from the unit's command line against the stack.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "tests/comm/nats_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

// The value of `key=` in the unit text.
std::string UnitValue(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// Replaces the one occurrence of `from`; fails the test when there is none.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "no " << from << " in\n" << text;
  text.replace(at, from.size(), to);
}

TEST(Install, TreeHoldsTheProgramsUnitAndConfigurationAndTheUnitCommandServes) {
  TempDir root;
  fs::path prefix = root.Path() / "prefix";
  std::string log = root / "install.log";
  std::string command = "\"" VORL_CMAKE "\" --install \"" VORL_BUILD_DIR "\" --prefix \"" + prefix.string() + "\" > " +
                        log + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(log);

  for (const char* program : {"vorl", "vorl-configer", "vorl-pack"}) {
    EXPECT_TRUE(Executable(prefix / "bin" / program)) << program;
  }
  std::string unit = ReadFile((prefix / "lib/systemd/system/vorl.service").string());
  ASSERT_FALSE(unit.empty());
  // The unit names the configured prefix; under the staging prefix the same
  // paths must exist.
  auto staged = [&](std::string path) {
    EXPECT_EQ(path.rfind(VORL_INSTALL_PREFIX, 0), 0u) << path;
    return prefix / path.substr(std::string(VORL_INSTALL_PREFIX).size() + 1);
  };
  std::istringstream exec(UnitValue(unit, "ExecStart"));
  std::string bin, flag, conf;
  exec >> bin >> flag >> conf;
  EXPECT_EQ(flag, "-conf");
  EXPECT_TRUE(Executable(staged(bin))) << bin;
  ASSERT_TRUE(fs::is_regular_file(staged(conf))) << conf;
  EXPECT_TRUE(fs::is_directory(staged(UnitValue(unit, "WorkingDirectory"))));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/vorl/examples/app.yaml"));

  // The shipped configuration with this stack's bus, a free port, a key and
  // a log file of its own: the installed service from the unit's command
  // line serves, and is ready once the installed responder answers.
  std::string yaml = ReadFile(staged(conf).string());
  int port = FreePort();
  ReplaceOnce(yaml, "Port: 8080", "Port: " + std::to_string(port));
  ReplaceOnce(yaml, "Key: \"\"", "Key: install-test-key");
  ReplaceOnce(yaml, "Url: nats://127.0.0.1:4222", "Url: " + StackNatsUrl());
  ReplaceOnce(yaml, "FileName: /var/log/vorl/vorl.log", "FileName: " + (root / "vorl.log"));
  WriteFile(staged(conf).string(), yaml);
  std::string db = UniqueName("install");
  WriteFile(root / "configer.yaml", "tree-mongo: \"" + MongoUriWithDb(StackMongoUri(), db) +
                                        "\"\nredis: \"" + StackRedisAddr() + "#0\"\n");

  int out = ::open((root / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Child configer{SpawnChild({(prefix / "bin/vorl-configer").string(), StackNatsUrl(), root / "configer.yaml"},
                            root.Path().string(), ChildEnv(), out, out)};
  std::this_thread::sleep_for(300ms);
  Child service{SpawnChild({staged(bin).string(), flag, staged(conf).string()},
                           staged(UnitValue(unit, "WorkingDirectory")).string(), ChildEnv(), out, out)};
  ::close(out);
  HttpReply ready;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    ready = HttpGet(port, "/readyz", "", 5s);
    if (ready.status == 200) break;
  }
  EXPECT_EQ(ready.status, 200) << ready.body << "\n" << ReadFile(root / "out.log");
  EXPECT_EQ(HttpGet(port, "/healthz", "", 5s).status, 200);
  EXPECT_EQ(HttpGet(port, "/vorl/asset/info/types/0123456789abcdef01234567", "", 5s).status, 200);
}

}  // namespace
