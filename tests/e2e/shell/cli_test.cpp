// Runs the built service binary and checks its command line and its start-up
// failure path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string both;  // standard output and error in the order written
};

// Runs the binary in `cwd` with the environment less NATS, plus `env`.
// Each stream is captured alone; a second run captures them interleaved.
// With outClosed, standard output is a pipe whose reading end is closed.
Outcome Start(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env = {},
              bool outClosed = false) {
  auto once = [&](bool merged) {
    Outcome r;
    int out[2], err[2], closed[2];
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(closed) != 0) return r;
    close(closed[0]);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "NATS=", 5) != 0) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv{const_cast<char*>(VORL_BIN)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(outClosed ? closed[1] : out[1], 1);
      dup2(merged ? out[1] : err[1], 2);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]), close(closed[1]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(VORL_BIN, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]), close(err[1]), close(closed[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {merged ? &r.both : &r.out, &r.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  };
  Outcome r = once(false);
  r.both = once(true).both;
  return r;
}

const std::string kUsage = std::string("Usage of ") + VORL_BIN +
                           ":\n  -conf string\n    \tconf file (default \"./app.yaml\")\n";

TEST(CommandLine, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-h", "-x"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--unknown=1"}, 2, "flag provided but not defined: -unknown\n" + kUsage},
      {{"-conf"}, 2, "flag needs an argument: -conf\n" + kUsage},
      {{"---conf"}, 2, "bad flag syntax: ---conf\n" + kUsage},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Outcome r = Start(c.args, dir.Path().string());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(StartUp, MissingConfigurationFile) {
  TempDir dir;
  Outcome r = Start({"-conf", "missing.yaml"}, dir.Path().string());
  EXPECT_EQ(r.status, 2);

  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  boost::json::object open = boost::json::parse(lines[0]).as_object();
  boost::json::object fail = boost::json::parse(lines[1]).as_object();
  for (auto* o : {&open, &fail}) {
    EXPECT_EQ((*o)["level"], "error");
    EXPECT_EQ((*o)["service"], "vorl");
    EXPECT_TRUE(o->contains("caller"));
    EXPECT_TRUE(o->contains("stacktrace"));
  }
  EXPECT_EQ(open["message"], "can not open file:missing.yaml");
  std::string message(fail["message"].as_string());
  EXPECT_EQ(message.rfind("the vorl service start fail ", 0), 0u) << message;
  EXPECT_NE(message.find("NewAppConf"), std::string::npos) << message;
  EXPECT_NE(message.find("open missing.yaml: No such file or directory"), std::string::npos) << message;

  EXPECT_NE(r.err.find("open missing.yaml: No such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"level\""), std::string::npos) << "the log lines belong on standard output";
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.yaml"));

  // Interleaved: the two log lines, then the error.
  size_t first = r.both.find("can not open file:");
  size_t second = r.both.find("the vorl service start fail");
  size_t second_end = r.both.find('\n', second);
  ASSERT_NE(second_end, std::string::npos) << r.both;
  EXPECT_LT(first, second);
  EXPECT_NE(r.both.find("open missing.yaml: No such file or directory", second_end), std::string::npos) << r.both;
}

// Standard output closed (a pipe nobody reads): a write there no longer
// ends the process by SIGPIPE, without a word. It says so once on standard
// error and goes on, here to its start-up failure and status 2.
TEST(StartUp, AClosedStandardOutputIsSaidAndDoesNotEndTheProcess) {
  TempDir dir;
  Outcome r = Start({"-conf", "missing.yaml"}, dir.Path().string(), {}, true);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("vorl: writing to descriptor 1 failed (Broken pipe): its lines are dropped from here on\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("open missing.yaml: No such file or directory"), std::string::npos) << r.err;
}

TEST(CommandLine, ConfigurationPathForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const Case cases[] = {
      {{}, "./app.yaml"},
      {{"-conf", "a.yaml"}, "a.yaml"},
      {{"--conf", "a.yaml"}, "a.yaml"},
      {{"-conf=a.yaml"}, "a.yaml"},
      {{"--conf=b=c.yaml"}, "b=c.yaml"},
      {{"-conf="}, ""},
      {{"-conf", "a.yaml", "-conf", "b.yaml"}, "b.yaml"},
      {{"-conf", "-x"}, "-x"},
      {{"-conf", "a.yaml", "rest", "-x"}, "a.yaml"},
      {{"positional.yaml", "-conf", "a.yaml"}, "./app.yaml"},
      {{"--", "-x"}, "./app.yaml"},
      {{"-", "-x"}, "./app.yaml"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Outcome r = Start(c.args, dir.Path().string());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 2) << label;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty()) << label << ": " << r.err;
    EXPECT_EQ(boost::json::parse(lines[0]).at("message").as_string(), "can not open file:" + c.path) << label;
  }
}

TEST(StartUp, ConfigurationErrorsStopTheStart) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"syntax", "port: [1, 2\n", "While parsing config: "},
      {"conversion", "port: http\n", "'Port'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "app.yaml", c.yaml);
    Outcome r = Start({}, dir.Path().string());
    EXPECT_EQ(r.status, 2) << c.name;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << r.out;
    std::string message(boost::json::parse(lines[0]).at("message").as_string());
    EXPECT_EQ(message.rfind("the vorl service start fail ", 0), 0u) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// A mistake in the configuration is named first, on one plain line of
// standard error with the file, the line, the key and what was expected
// (for an unknown key the closest known one); the lines the service prints
// for a failed start follow unchanged. Unknown keys are warned of and
// ignored.
TEST(StartUp, ConfigurationMistakesAreNamedFirst) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> said;  // the first lines of standard error
    bool startFails;                // with the start-failure line and trace after them
  };
  const Case cases[] = {
      {"misspelt section", "name: vorl\nNast:\n  Url: nats://127.0.0.1:1\n",
       {"vorl: app.yaml:2: unknown key \"Nast\" is ignored; did you mean \"Nats\"?"}, false},
      {"misspelt key in a section", "nats:\n  Urll: nats://127.0.0.1:1\n  url: nats://127.0.0.1:1\n",
       {"vorl: app.yaml:2: unknown key \"Nats.Urll\" is ignored; did you mean \"Nats.Url\"?"}, false},
      {"unknown key nothing is close to", "port: 8081\nColour: blue\nnats: {url: \"nats://127.0.0.1:1\"}\n",
       {"vorl: app.yaml:2: unknown key \"Colour\" is ignored"}, false},
      {"bad port", "name: vorl\nport: 8O81\n", {"vorl: app.yaml:2: Port: expected an integer (32 bits), got the scalar \"8O81\""},
       true},
      {"section given a list", "history: [1]\nport: 1\n",
       {"vorl: app.yaml:1: History: expected a section of keys, got a list"}, true},
      {"syntax", "name: x\nport: [1, 2\n", {"vorl: app.yaml:3: not valid YAML: end of sequence flow not found"}, true},
      {"not a mapping", "- a\n- b\n",
       {"vorl: app.yaml: expected a mapping of keys (Name:, Port:, Nats: ...), got a list"}, true},
      {"two mistakes, in the file's order", "Nast: {}\nport: x\n",
       {"vorl: app.yaml:1: unknown key \"Nast\" is ignored; did you mean \"Nats\"?",
        "vorl: app.yaml:2: Port: expected an integer (32 bits), got the scalar \"x\""},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "app.yaml", c.yaml);
    Outcome r = Start({"-conf", "app.yaml"}, dir.Path().string());
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<std::string> err = SplitLines(r.err);
    ASSERT_GE(err.size(), c.said.size()) << r.err;
    EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(c.said.size())), c.said)
        << r.err;
    EXPECT_EQ(r.both.find("vorl: app.yaml"), 0u) << r.both;  // before every other line
    std::vector<std::string> out = SplitLines(r.out);
    ASSERT_FALSE(out.empty()) << r.out;
    if (c.startFails) {
      ASSERT_EQ(out.size(), 1u) << r.out;
      EXPECT_EQ(std::string(boost::json::parse(out[0]).at("message").as_string()).rfind("the vorl service start fail ", 0),
                0u);
    } else {
      EXPECT_EQ(out[0], "Env NATS=> ");
    }
    for (const auto& line : c.said) {
      size_t n = 0;
      for (const auto& l : err) n += l == line;
      EXPECT_EQ(n, 1u) << line;
    }
  }
}

// The configurations this repository ships and writes hold no unknown key.
TEST(StartUp, TheShippedConfigurationHasNoUnknownKey) {
  TempDir dir;
  WriteFile(dir / "app.yaml", ReadFile(VORL_SOURCE_DIR "/packaging/app.yaml"));
  Outcome r = Start({"-conf", "app.yaml"}, dir.Path().string(), {"NATS=nats://127.0.0.1:1"});
  EXPECT_EQ(r.err.find("unknown key"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Env NATS=> nats://127.0.0.1:1"), std::string::npos) << r.out;  // it was read
}

// A good configuration goes on to the bus; with NATS unreachable the bus
// constructor raises: exit 2 without the start-failure log line.
TEST(StartUp, ConfigurationLoadedThenNatsUnreachable) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {"NATS unset", {}, "Env NATS=> "},
      {"NATS with password", {"NATS=nats://u:secret@127.0.0.1:1"}, "Env NATS=> nats://u:***@127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "app.yaml", "name: vorl\nport: 8080\nnats: {url: \"nats://127.0.0.1:1\"}\nlog: {filename: " +
                                    (dir / "logs/vorl.log") + "}\n");
    Outcome r = Start({}, dir.Path().string(), c.env);
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
    EXPECT_EQ(lines[1].rfind("conning to nats ====>  nats://", 0), 0u) << c.name << ": " << lines[1];
    EXPECT_NE(r.out.find("conn to nats failed ====>  "), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("the vorl service start fail"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "logs/vorl.log")) << "nothing logged, so no log file";
  }
}

}  // namespace
