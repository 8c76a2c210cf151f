// The Debian package: a tree configured for /usr packs this build's programs
// with cpack, lintian finds no error in it, the shipped configuration says
// first what to set, and the configuration responder's unit command, with the
// shipped configuration, answers on the stack's bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "tests/comm/nats_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs `command` through the shell with its output in `log`; its exit status.
int Shell(const std::string& command, const std::string& log) {
  int status = std::system((command + " > " + log + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string UnitValue(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

TEST(DebianPackage, LintianFindsNoErrorAndTheShippedResponderAnswers) {
  ASSERT_TRUE(fs::exists(VORL_LINTIAN)) << "lintian is missing: run scripts/deps";
  TempDir root;
  const fs::path tree = root.Path() / "tree";
  const std::string log = root / "step.log";
  const std::string maintainer = "vorl test <test@vorl.example.org>";
  ASSERT_EQ(Shell("\"" VORL_CMAKE "\" -S \"" VORL_SOURCE_DIR "\" -B \"" + tree.string() +
                    "\" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"
                    " -DVORL_VERSION=2.3.4 \"-DVORL_PACKAGE_MAINTAINER=" + maintainer + "\"",
                log),
            0)
      << ReadFile(log);
  // This build's programs where the packaging tree expects its own.
  for (const char* program : {VORL_BIN, VORL_CONFIGER, VORL_PACK}) {
    fs::path into = tree / fs::relative(program, VORL_BUILD_DIR);
    fs::create_directories(into.parent_path());
    fs::copy_file(program, into, fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(Shell("cd \"" + tree.string() + "\" && \"" VORL_CPACK "\" -G DEB", log), 0) << ReadFile(log);
  const std::string deb = (tree / "vorl_2.3.4_amd64.deb").string();
  ASSERT_TRUE(fs::exists(deb)) << ReadFile(log);

  // lintian: errors fail, warnings (no manual pages) are shown.
  Shell("\"" VORL_LINTIAN "\" --tag-display-limit 0 \"" + deb + "\"", log);
  const std::string lint = ReadFile(log);
  std::istringstream lines(lint);
  std::string line;
  while (std::getline(lines, line)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  std::printf("lintian:\n%s", lint.c_str());

  ASSERT_EQ(Shell("dpkg-deb -f \"" + deb + "\" Maintainer Description", log), 0);
  const std::string fields = ReadFile(log);
  EXPECT_NE(fields.find("Maintainer: " + maintainer), std::string::npos) << fields;
  EXPECT_NE(fields.find("\n .\n"), std::string::npos) << "an extended description of paragraphs:\n" << fields;

  const fs::path files = root.Path() / "files", control = root.Path() / "control";
  ASSERT_EQ(Shell("dpkg-deb -x \"" + deb + "\" \"" + files.string() + "\" && dpkg-deb -e \"" + deb + "\" \"" +
                    control.string() + "\"",
                log),
            0)
      << ReadFile(log);
  EXPECT_EQ(ReadFile(control / "conffiles"), "/etc/vorl/app.yaml\n/etc/vorl/configer.yaml\n");
  for (const char* conf : {"etc/vorl/app.yaml", "etc/vorl/configer.yaml"}) {
    EXPECT_EQ(FirstLine(ReadFile(files / conf)).rfind("# SET BEFORE STARTING: ", 0), 0u) << conf;
  }
  ASSERT_EQ(Shell("zcat \"" + (files / "usr/share/doc/vorl/changelog.gz").string() + "\"", log), 0);
  EXPECT_EQ(FirstLine(ReadFile(log)), "vorl (2.3.4) unstable; urgency=medium");
  EXPECT_TRUE(fs::is_regular_file(files / "usr/share/doc/vorl/README.Debian"));
  EXPECT_TRUE(fs::is_regular_file(files / "usr/share/doc/vorl/docs/http-api.md"));

  // The responder's unit: its command with the unit's default bus replaced
  // by a server of this test's own (its answers must reach no other test),
  // run from the unpacked tree with the shipped file.
  PrivateNats nats;
  const std::string unit = ReadFile(files / "usr/lib/systemd/system/vorl-configer.service");
  EXPECT_EQ(UnitValue(unit, "Environment"), "NATS_URL=nats://127.0.0.1:4222");
  std::istringstream exec(UnitValue(unit, "ExecStart"));
  std::string bin, url, conf;
  exec >> bin >> url >> conf;
  EXPECT_EQ(url, "${NATS_URL}");
  EXPECT_EQ(conf, "/etc/vorl/configer.yaml");
  int out = ::open((root / "configer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Child configer{SpawnChild({(files / bin.substr(1)).string(), nats.Url(), (files / conf.substr(1)).string()},
                            root.Path().string(), ChildEnv(), out, out)};
  ::close(out);
  auto bus = Connect(nats.Url());
  std::string reply;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       reply.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    reply = RawRequest(*bus, "request.configer.dev", R"({"Name":"tree-mongo"})", 1000);
  }
  EXPECT_NE(reply.find("mongodb://127.0.0.1:27017/vorl"), std::string::npos)
      << reply << "\n" << ReadFile(root / "configer.log");
}

}  // namespace
