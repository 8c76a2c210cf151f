/*
 * Checks the loggers through the JSON lines they produce. A LoggerTest case installs a logger or
 * keeps the default one, logs through Errorf or Current()->Log, then reads the line back from
 * captured standard output or from the log file. The current logger is shared by the whole
 * process, which is why the fixture puts the default back on both sides of a test. The Encoder and
 * Errorf tests need no installed logger and call the encoding and formatting functions directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "comm/output.h"
#include "log/encoder.h"
#include "log/logger.h"
#include "tests/support/lines.h"
#include "tests/support/temp_dir.h"

namespace {

// Collects what is printed on standard output while it lives.
class StdoutCapture {
 public:
  // The listener holds this, so the object must stay at one address while it is registered. text_
  // is declared before id_ and so exists before the listener can append to it.
  StdoutCapture() : id_(comm::AddOutputListener([this](std::string_view s) { text_ += s; })) {}
  ~StdoutCapture() { comm::RemoveOutputListener(id_); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  int id_;
};

// Standard error sent to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    // Text buffered earlier goes to the old destination, not into the file.
    std::fflush(stderr);
    // Descriptor 2 is about to be replaced; this duplicate is what Restore puts back.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Restores before reading, because Restore flushes the buffered text into the file. The
  // destructor's later call then does nothing.
  std::string Finish() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // A negative saved_ means there is nothing to put back, which makes a second call harmless.
    if (saved_ < 0) return;
    // Must come while descriptor 2 still refers to the file, or pending text would land on the
    // real standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Boost.JSON objects keep insertion order, so comparing this list checks the order of the fields
// in the line as well as their names.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

const std::string kStamp = "dddd-dd-dd dd:dd:dd";

// Each test starts and ends with the default logger.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::ReplaceCurrent(logging::NewDefaultLogger()); }
  void TearDown() override { logging::ReplaceCurrent(logging::NewDefaultLogger()); }
  TempDir dir_;
};

TEST_F(LoggerTest, DefaultLoggerLineForm) {
  StdoutCapture out;
  // The expected caller is the line directly below, so the Errorf call must stay there.
  int line = __LINE__ + 1;
  logging::Errorf("can not open file:%s", std::string("missing.yaml"));
  std::vector<std::string> lines = SplitLines(out.Text());
  ASSERT_EQ(lines.size(), 1u) << out.Text();
  boost::json::object o = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"level", "timestamp", "caller", "message", "service", "stacktrace"}));
  EXPECT_EQ(o["level"], "error");
  EXPECT_TRUE(HasShape(std::string(o["timestamp"].as_string()), kStamp)) << o["timestamp"];
  std::string caller(o["caller"].as_string());
  EXPECT_EQ(caller, std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(caller[0], '/') << "the full path";
  EXPECT_EQ(o["message"], "can not open file:missing.yaml");
  EXPECT_EQ(o["service"], "vorl");
  std::string stack(o["stacktrace"].as_string());
  EXPECT_NE(stack.find('\n'), std::string::npos);
  EXPECT_NE(stack.find("testing::Test::Run()"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("logging::"), std::string::npos) << "starts at the caller of Errorf: " << stack;
  std::string stamp = "\"timestamp\":\"" + std::string(o["timestamp"].as_string()) + "\"";
  // The quoted key, the colon and the opening quote take 13 characters and the date 10, so the
  // space before the time is at offset 13 + 10 = 23. An earlier space would mean padding between
  // fields.
  EXPECT_EQ(lines[0].find(' '), lines[0].find(stamp) + 23) << "compact: the first space is the one in the time";
}

TEST_F(LoggerTest, DefaultLoggerWritesStackOnlyFromErrorUp) {
  StdoutCapture out;
  // Log takes the caller as an argument, so these direct calls build one by hand.
  logging::Caller here{__FILE__, __LINE__};
  logging::Current()->Log(logging::Level::Debug, "d", here);
  logging::Current()->Log(logging::Level::Warn, "w", here);
  std::vector<std::string> lines = SplitLines(out.Text());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(Keys(boost::json::parse(l).as_object()),
              (std::vector<std::string>{"level", "timestamp", "caller", "message", "service"}));
  }
  EXPECT_EQ(boost::json::parse(lines[0]).at("level"), "debug");
  EXPECT_EQ(boost::json::parse(lines[1]).at("level"), "warn");
}

TEST_F(LoggerTest, FileLoggerLineForm) {
  std::string file = dir_ / "logs/vorl.log";
  // The Errorf below names no logger: the test relies on NewFileLogger having made the new logger
  // the current one.
  ASSERT_FALSE(logging::NewFileLogger("asset-stat", file, 0));
  EXPECT_FALSE(std::filesystem::exists(file)) << "opened only at the first write";
  logging::Errorf("the vorl service start fail %s %d", comm::Error("boom"), 7);
  std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  boost::json::object o = boost::json::parse(lines[0]).as_object();
  // This form has neither caller nor stacktrace, even at error level, and carries the name under
  // service_name.
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"level", "timestamp", "message", "service_name"}));
  EXPECT_EQ(o["level"], "error");
  EXPECT_TRUE(HasShape(std::string(o["timestamp"].as_string()), kStamp));
  EXPECT_EQ(o["message"], "the vorl service start fail boom 7");
  EXPECT_EQ(o["service_name"], "asset-stat");
}

// A const char* operand is formatted, not taken for the caller's file.
TEST_F(LoggerTest, TextPointerOperandIsFormatted) {
  std::string file = dir_ / "vorl.log";
  ASSERT_FALSE(logging::NewFileLogger("asset-stat", file, 0));
  const char* path = "missing.yaml";
  logging::Errorf("can not open file:%s", path);
  std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(boost::json::parse(lines[0]).as_object()["message"], "can not open file:missing.yaml");
}

TEST_F(LoggerTest, ConsoleCopyWhenLowEightBitsAreAllOnes) {
  struct Case {
    int32_t level;
    bool console;
  };
  // Only the low byte counts: 511 is 0x1FF and -257 ends in 0xFEFF, so both have 0xFF there, while
  // -2 and 254 end in 0xFE.
  const Case cases[] = {{-1, true}, {255, true}, {511, true}, {-257, true}, {0, false},
                        {1, false}, {2, false},  {-2, false}, {254, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A file of its own for each case, so that a line found in it comes from that case.
    std::string file = dir_ / ("level" + std::to_string(n++) + ".log");
    ASSERT_FALSE(logging::NewFileLogger("svc", file, c.level));
    // Made inside the loop, so each case starts with empty text and a fresh listener.
    StdoutCapture out;
    std::string message = "entry at level " + std::to_string(c.level);
    logging::Errorf("%s", message);
    EXPECT_NE(ReadFile(file).find(message), std::string::npos) << c.level;
    EXPECT_EQ(out.Text().find(message) != std::string::npos, c.console) << c.level;
    if (c.console) {
      EXPECT_EQ(out.Text(), ReadFile(file)) << "the same line on both outputs";
    }
  }
}

TEST_F(LoggerTest, FileLoggerDoesNotFilterByLevel) {
  std::string file = dir_ / "app.log";
  ASSERT_FALSE(logging::NewFileLogger("svc", file, 2));
  logging::Caller here{__FILE__, __LINE__};
  logging::Current()->Log(logging::Level::Debug, "debug entry", here);
  logging::Current()->Log(logging::Level::Info, "info entry", here);
  std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(boost::json::parse(lines[0]).at("level"), "debug");
  EXPECT_EQ(boost::json::parse(lines[1]).at("level"), "info");
}

TEST_F(LoggerTest, FailedFileWriteStillReachesStdoutAndIsReported) {
  // A regular file where the log path needs a directory, so opening plain/app.log must fail.
  WriteFile(dir_ / "plain", "");
  // Still succeeds, as the file is not opened yet; -1 turns on the console copy.
  ASSERT_FALSE(logging::NewFileLogger("svc", dir_ / "plain/app.log", -1));
  StdoutCapture out;
  StderrCapture err(dir_ / "stderr.txt");
  logging::Errorf("still shown");
  std::string reported = err.Finish();
  EXPECT_NE(out.Text().find("still shown"), std::string::npos);
  EXPECT_NE(reported.find("write error"), std::string::npos) << reported;
}

TEST(Encoder, Settings) {
  logging::EncoderConfig c = logging::encoderConfig();
  EXPECT_EQ(c.MessageKey, "message");
  EXPECT_EQ(c.LevelKey, "level");
  EXPECT_EQ(c.TimeKey, "timestamp");
  EXPECT_EQ(c.NameKey, "logger");
  EXPECT_EQ(c.CallerKey, "caller");
  EXPECT_EQ(c.FunctionKey, "");
  EXPECT_EQ(c.StacktraceKey, "stacktrace");
  EXPECT_EQ(c.LineEnding, "\n");
  // Durations are written as seconds: 1500 ms gives 1.5.
  EXPECT_EQ(c.EncodeDuration(std::chrono::milliseconds(1500)), "1.5");
  const std::pair<logging::Level, const char*> levels[] = {
      {logging::Level::Debug, "debug"}, {logging::Level::Info, "info"}, {logging::Level::Warn, "warn"},
      {logging::Level::Error, "error"}};
  for (const auto& [level, text] : levels) EXPECT_EQ(c.EncodeLevel(level), text);
}

TEST(Encoder, TextEscaping) {
  logging::Entry e;
  e.level = logging::Level::Error;
  // A hex escape takes in every hex digit after it, so the letters following these (g, h, k) must
  // not be among a to f. The byte 0xff is not valid UTF-8 and is expected to come out as the
  // replacement character.
  e.message = "a\"b\\c\nd\re\tf\x01g\x1fh<i>&j\xffk";
  std::string line = logging::EncodeEntry(logging::encoderConfig(), e, {{"service", "v"}});
  EXPECT_NE(line.find(R"("message":"a\"b\\c\nd\re\tf\u0001g\u001fh<i>&j\ufffdk")"), std::string::npos) << line;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The newline inside the message was escaped, so the only real one ends the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(Errorf, FormatsTextAndErrorOperands) {
  // A default-constructed Error holds no error and prints as <nil>.
  EXPECT_EQ(logging::FormatMessage("%s|%s|%d", logging::FormatArg(std::string("x")),
                                   logging::FormatArg(comm::Error()), 3),
            "x|<nil>|3");
}

}  // namespace
