/*
 * Checks when a log file is opened, rotated, refused and cleaned up, using real files in temporary
 * directories. Most tests build a RotatingFile with a small maximum in an inner scope, write lines
 * whose lengths decide whether rotation happens, and compare directory listing and contents after
 * the object is gone. The fixture fixes the umask and time zone, since file modes and the times in
 * rotated names would otherwise depend on the environment.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/output.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Files of a directory by name, and their modes.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the tests address entries by index.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions.
  return st.st_mode & 07777;
}

// Builds the time part of a rotated name. Every field is zero-padded to a fixed width, so
// comparing two stamps as text compares their times; 45,000,000 ns gives 045.
std::string Stamp(const comm::Time& t) {
  comm::Time::Civil c = t.UTC().CivilFields();
  return comm::Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       t.Nanos() / 1000000);
}

// A known umask, and a zone away from UTC so that a local time in rotated
// names would show.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exact modes tested depend on this: a mask of 077 would turn 0744 into 0700.
    old_umask_ = ::umask(022);
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because the pointer from getenv may not survive the setenv below.
    if (had_tz_) old_tz_ = tz;
    // POSIX zones count westward, so CST-8 is eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    ::umask(old_umask_);
    // An unset TZ differs from an empty one, hence the separate flag.
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

  TempDir dir_;

 private:
  mode_t old_umask_ = 0;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(RotatingFileTest, OpensAtFirstWriteCreatingDirectories) {
  std::string name = dir_ / "a/b/app.log";
  {
    logging::RotatingFile file(name, 100);
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    ASSERT_FALSE(file.Write("one\n"));
    ASSERT_FALSE(file.Write("two\n"));
  }
  EXPECT_EQ(ReadFile(name), "one\ntwo\n");
  EXPECT_EQ(Mode(name), 0644u);
  EXPECT_EQ(Mode(dir_ / "a"), 0744u);
  EXPECT_EQ(Mode(dir_ / "a/b"), 0744u);
}

// A line goes into the current file only when the file stays below the
// maximum; the same whether the file was there when opened or written since.
TEST_F(RotatingFileTest, ExistingFileAppendedOrRotatedByFit) {
  struct Case {
    const char* name;
    size_t existing;
    size_t line;
    bool rotated;
  };
  // With a maximum of 100, 50 + 49 = 99 stays and 50 + 50 = 100 already rotates. An empty file
  // takes a line of the full 100 bytes, since rotating it would gain nothing.
  const Case cases[] = {
      {"fits below the maximum", 50, 49, false},
      {"reaches the maximum exactly", 50, 50, true},
      {"one byte too many", 50, 51, true},
      {"empty existing file", 0, 100, false},
  };
  for (bool atOpen : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (atOpen ? ", file there when opened" : ", file written since"));
      TempDir dir;
      std::string name = dir / "app.log";
      std::string old(c.existing, 'o');
      // c.line counts the newline too.
      std::string line(c.line - 1, 'n');
      line += '\n';
      if (atOpen) WriteFile(name, old);
      {
        logging::RotatingFile file(name, 100);
        // With nothing to write first, the file does not exist when the line arrives.
        if (!atOpen && !old.empty()) {
          ASSERT_FALSE(file.Write(old));
        }
        ASSERT_FALSE(file.Write(line));
      }
      std::vector<std::string> names = Names(dir.Path());
      if (c.rotated) {
        EXPECT_EQ(names.size(), 2u);
        EXPECT_EQ(ReadFile(name), line);
        if (names.size() == 2) {
          // The rotated file is names[0], because '-' sorts before '.', putting app-... ahead of
          // app.log.
          EXPECT_EQ(ReadFile((dir.Path() / names[0]).string()), old);
        }
      } else {
        EXPECT_EQ(names, std::vector<std::string>{"app.log"});
        EXPECT_EQ(ReadFile(name), old + line);
      }
    }
  }
}

TEST_F(RotatingFileTest, RotatedNameCarriesTheUtcTime) {
  std::string name = dir_ / "service.log";
  comm::Time before = comm::Time::Now().TruncateToMillis();
  {
    logging::RotatingFile file(name, 10);
    // Each line is 9 bytes: the first fits under 10, the second would make 18 and rotates.
    ASSERT_FALSE(file.Write("12345678\n"));
    ASSERT_FALSE(file.Write("abcdefgh\n"));
  }
  comm::Time after = comm::Time::Now();
  std::vector<std::string> names = Names(dir_.Path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "service.log");
  ASSERT_TRUE(HasShape(names[0], "service-dddd-dd-ddTdd-dd-dd.ddd.log")) << names[0];
  // "service-" takes 8 characters; the date, the T, the time and the milliseconds take 10 + 1 + 8
  // + 4 = 23.
  std::string stamp = names[0].substr(8, 23);
  EXPECT_GE(stamp, Stamp(before));
  // A local time would be eight hours ahead and fail here.
  EXPECT_LE(stamp, Stamp(after));
  EXPECT_EQ(ReadFile(dir_ / names[0]), "12345678\n");
  EXPECT_EQ(ReadFile(name), "abcdefgh\n");
}

TEST_F(RotatingFileTest, NameWithoutExtension) {
  std::string name = dir_ / "vorl";
  {
    logging::RotatingFile file(name, 4);
    ASSERT_FALSE(file.Write("abc\n"));
    ASSERT_FALSE(file.Write("def\n"));
  }
  std::vector<std::string> names = Names(dir_.Path());
  ASSERT_EQ(names.size(), 2u);
  // Without an extension the current name is a prefix of the rotated one and sorts first.
  EXPECT_EQ(names[0], "vorl");
  EXPECT_TRUE(HasShape(names[1], "vorl-dddd-dd-ddTdd-dd-dd.ddd")) << names[1];
}

TEST_F(RotatingFileTest, NewFileKeepsTheModeOfTheReplacedOne) {
  std::string name = dir_ / "app.log";
  // Already at the maximum of 10, so the next write must rotate.
  WriteFile(name, "0123456789");
  ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
  {
    logging::RotatingFile file(name, 10);
    ASSERT_FALSE(file.Write("x\n"));
  }
  EXPECT_EQ(Mode(name), 0600u);
  EXPECT_EQ(ReadFile(name), "x\n");
}

TEST_F(RotatingFileTest, LineLargerThanTheMaximumIsRefused) {
  std::string name = dir_ / "app.log";
  logging::RotatingFile file(name, 10);
  // Eleven digits and the newline make 12 bytes, more than even an empty file may hold.
  comm::Error err = file.Write("01234567890\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write length 12 exceeds maximum file size 10");
  // The refusal comes before the file is opened, and the object stays usable: the next write,
  // exactly 10 bytes, is accepted.
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(file.Write("0123456789"));
  EXPECT_EQ(ReadFile(name), "0123456789");
}

TEST_F(RotatingFileTest, ServiceSizeLimit) {
  std::string name = dir_ / "app.log";
  {
    std::ofstream create(name);
  }
  // Leaves 134217728 - 134217700 = 28 bytes below the limit, too few for the 100-byte line.
  ASSERT_EQ(::truncate(name.c_str(), 134217700), 0);  // sparse
  std::string line(99, 'x');
  line += '\n';
  {
    logging::RotatingFile file(name, logging::kLogFileMaxSize);
    ASSERT_FALSE(file.Write(line));
  }
  std::vector<std::string> names = Names(dir_.Path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(fs::file_size(dir_ / names[0]), 134217700u);
  EXPECT_EQ(ReadFile(name), line);
  EXPECT_EQ(logging::kLogFileMaxSize, 134217728);
}

TEST_F(RotatingFileTest, QuickRotationsLoseNothing) {
  std::string name = dir_ / "app.log";
  std::string all;
  {
    // Lines are 7 bytes, so each write after the first rotates: 19 rotated files and the current
    // one. Several rotations can fall within one millisecond, the resolution of the names, so a
    // reused name would lose a file and fail the count.
    logging::RotatingFile file(name, 8);
    for (int i = 0; i < 20; ++i) {
      std::string line = comm::Sprintf("line%02d\n", i);
      all += line;
      ASSERT_FALSE(file.Write(line));
    }
  }
  std::vector<std::string> names = Names(dir_.Path());
  EXPECT_EQ(names.size(), 20u);
  std::string joined;  // rotated names sort by time, the current file last
  for (const auto& n : names) joined += ReadFile(dir_ / n);
  EXPECT_EQ(joined, all);
}

TEST_F(RotatingFileTest, ConcurrentWritersKeepLinesWhole) {
  std::string name = dir_ / "app.log";
  std::vector<std::string> want;
  {
    // 800 lines of 18 bytes at up to 55 a file need about 15 files, far below the 1000 that may be
    // kept, so cleanup removes none.
    logging::RotatingFile file(name, 1000, 1000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&file, t] {
        for (int i = 0; i < 200; ++i) EXPECT_FALSE(file.Write(comm::Sprintf("writer %d line %03d\n", t, i)));
      });
      for (int i = 0; i < 200; ++i) want.push_back(comm::Sprintf("writer %d line %03d", t, i));
    }
    // The writers use file by reference and must end before it goes out of scope.
    for (auto& w : writers) w.join();
  }
  std::vector<std::string> got;
  for (const auto& n : Names(dir_.Path())) {
    std::string text = ReadFile(dir_ / n);
    EXPECT_LE(text.size(), 1000u) << n;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) got.push_back(line);
  }
  // The order between threads is not fixed, so both lists are sorted before comparing.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(RotatingFileTest, RetentionByCountAndAge) {
  comm::Time now = comm::Time::Now();
  auto backup = [&](comm::Duration age) { return "app-" + Stamp(now.Add(-age)) + ".log"; };
  // Besides the current file, these are names cleanup must leave alone: another stem, no valid
  // time, or another extension, however old the date.
  std::set<std::string> want = {"app.log", "other.log", "app-notatime.log", "app-2020-01-01T00-00-00.000.txt"};
  // 35 recent rotated files: the 30 newest stay.
  for (int i = 0; i < 35; ++i) {
    // i = 0 is one minute old and i = 34 is 35 minutes old, so the files from i = 30 on must go.
    std::string n = backup(std::chrono::minutes(i + 1));
    WriteFile(dir_ / n, "r");
    if (i < logging::kLogFileMaxBackups) want.insert(n);
  }
  // Creates the remaining files. app.log gets one byte, so the 2-byte write below does not rotate
  // it and add another backup.
  for (const auto& n : want) WriteFile(dir_ / n, "k");
  {
    TempDir other;
    // Age: with room for many files, one of 8 days goes and one of 6 days stays.
    std::string six = backup(std::chrono::hours(6 * 24)), eight = backup(std::chrono::hours(8 * 24));
    WriteFile(other / six, "6");
    WriteFile(other / eight, "8");
    {
      logging::RotatingFile file(other / "app.log", 100, 100, logging::kLogFileMaxAge);
      ASSERT_FALSE(file.Write("x\n"));
    }
    EXPECT_EQ(Names(other.Path()), (std::vector<std::string>{six, "app.log"}));
  }
  {
    logging::RotatingFile file(dir_ / "app.log", 100);
    ASSERT_FALSE(file.Write("x\n"));
  }
  std::vector<std::string> names = Names(dir_.Path());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
}

TEST_F(RotatingFileTest, EmptyNameUsesTheTemporaryDirectory) {
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  // Set before the object is built, since its name is asked for before the first write.
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  {
    logging::RotatingFile file("", 100);
    EXPECT_EQ(fs::path(file.Filename()).parent_path(), dir_.Path());
    EXPECT_EQ(fs::path(file.Filename()).extension(), ".log");
    ASSERT_FALSE(file.Write("x\n"));
    EXPECT_EQ(ReadFile(file.Filename()), "x\n");
  }
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(RotatingFileTest, UnwritablePathShowsAtTheFirstWrite) {
  WriteFile(dir_ / "plain", "");
  logging::RotatingFile file(dir_ / "plain/sub/app.log", 100);
  // Building the object gave no error; the regular file in place of a directory matters only now.
  EXPECT_TRUE(file.Write("x\n"));
}

}  // namespace
