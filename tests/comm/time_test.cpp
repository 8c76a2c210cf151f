#include "comm/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <limits>
#include <random>


namespace {

// Runs the test under a fixed zone eight hours east of UTC.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(ParseRFC3339, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {"2022-10-20T09:35:10Z", true, 1666258510, 0},
      {"2022-10-20T09:35:10.5Z", true, 1666258510, 500000000},
      {"2022-10-20T09:35:10.123456789Z", true, 1666258510, 123456789},
      {"2022-10-20T17:35:10+08:00", true, 1666258510, 0},
      {"2022-10-20T04:35:10-05:00", true, 1666258510, 0},
      {"0001-01-01T00:00:00Z", true, comm::Time::kZeroUnixSeconds, 0},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},
      {"2022-10-20 09:35:10", false, 0, 0},
      {"2022-10-20T09:35:10", false, 0, 0},
      {"2022-10-20T09:35:10.Z", false, 0, 0},
      {"2022-10-20T24:00:00Z", false, 0, 0},
      {"2022-13-01T00:00:00Z", false, 0, 0},
      {"2022-10-20T09:35:10Zjunk", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto [t, err] = comm::ParseRFC3339(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Message();
    if (!c.ok) continue;
    EXPECT_EQ(t.UnixSeconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t.Nanos(), c.nanos) << c.text;
  }
}

TEST(Time, FormatAndParseRoundTrip) {
  for (auto t : {comm::Time::FromCivil(2022, 10, 20, 9, 35, 10, 120000000), comm::Time{},
                 comm::Time::FromUnixMillis(-1), comm::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999)}) {
    auto [back, err] = comm::ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_FALSE(err) << t.FormatRFC3339Nano();
    EXPECT_EQ(back, t) << t.FormatRFC3339Nano();
  }
  EXPECT_EQ(comm::Time::FromUnixMillis(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_TRUE(comm::Time{}.IsZero());
  EXPECT_FALSE(comm::Time::FromUnix(0).IsZero());
}

TEST(Time, Arithmetic) {
  comm::Time t = comm::Time::FromCivil(2022, 10, 20, 0, 0, 0);
  EXPECT_EQ(t.Add(std::chrono::milliseconds(-1500)).FormatRFC3339Nano(), "2022-10-19T23:59:58.5Z");
  EXPECT_EQ(t.Add(std::chrono::hours(24)).Sub(t), std::chrono::hours(24));
  EXPECT_EQ(comm::Time::FromCivil(2022, 1, 1, 0, 0, 0, 123456789).TruncateToMillis().Nanos(), 123000000);
  EXPECT_EQ(comm::Time::FromCivil(9999, 1, 1, 0, 0, 0).Sub(comm::Time{}), comm::Duration::max());
  EXPECT_EQ(comm::Time{}.Sub(comm::Time::FromCivil(9999, 1, 1, 0, 0, 0)), comm::Duration::min());
  EXPECT_EQ(comm::Time::FromUnixMillis(1666258510123).UnixMillis(), 1666258510123);
}

TEST_F(LocalZone, LocalTimeIsShownInTheMachineZone) {
  comm::Time t = comm::Time::FromCivil(2022, 10, 20, 1, 35, 10, 5000000);
  EXPECT_EQ(t.FormatDateTime(), "2022-10-20 01:35:10");
  EXPECT_EQ(t.Local().FormatDateTime(), "2022-10-20 09:35:10");
  EXPECT_EQ(t.Local().FormatRFC3339Nano(), "2022-10-20T09:35:10.005+08:00");
  EXPECT_EQ(t.Local(), t);
  std::string stamp = comm::TimeStamp();
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  for (size_t i : {4, 7}) EXPECT_EQ(stamp[i], '-') << stamp;
  for (size_t i : {13, 16}) EXPECT_EQ(stamp[i], ':') << stamp;
  EXPECT_EQ(stamp[10], ' ') << stamp;
  auto [parsed, err] = comm::ParseRFC3339(stamp.substr(0, 10) + "T" + stamp.substr(11) + "+08:00");
  EXPECT_FALSE(err) << stamp;
  EXPECT_LT(std::abs(comm::Time::Now().Sub(parsed).count()), int64_t{3600} * 1000000000) << "local time, not UTC";
}

// The RFC 3339 text as printf writes it, the form the fast writer must match.
std::string PrintfRFC3339Nano(const comm::Time& t) {
  comm::Time::Civil c = t.CivilFields();
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, n);
  if (t.Nanos() != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos());
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.OffsetSeconds() == 0) {
    out += 'Z';
  } else {
    int off = t.OffsetSeconds() < 0 ? -t.OffsetSeconds() : t.OffsetSeconds();
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSeconds() < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

TEST(FormatRFC3339Nano, SameTextAsPrintf) {
  std::vector<comm::Time> times = {
      comm::Time(),
      comm::Time::FromUnix(0),
      comm::Time::FromUnix(-1, 999999999),
      comm::Time::FromUnixMillis(std::numeric_limits<int64_t>::max()),
      comm::Time::FromUnixMillis(std::numeric_limits<int64_t>::min()),
      comm::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999),
      comm::Time::FromCivil(10000, 1, 1, 0, 0, 0),
      comm::Time::FromCivil(0, 1, 1, 0, 0, 0, 1),
      comm::Time::FromCivil(-1, 6, 15, 12, 0, 0, 100),
      comm::Time::FromCivil(2022, 10, 20, 9, 35, 10, 120000000),
  };
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    int64_t sec = static_cast<int64_t>(rng() % 400000000000ULL) - 200000000000LL;
    times.push_back(comm::Time::FromUnix(sec, static_cast<int64_t>(rng() % 1000000000) / (i % 3 == 0 ? 1000000 : 1)));
  }
  const int32_t offsets[] = {0, 28800, -18000, 3600 * 99 + 59 * 60, 3600 * 100, -3600 * 123 - 7, 1, -1};
  for (const comm::Time& t : times) {
    for (int32_t off : offsets) {
      comm::Time shown = t.In(off);
      char buf[comm::Time::kMaxRFC3339Nano];
      std::string fast(buf, shown.FormatRFC3339NanoTo(buf));
      ASSERT_EQ(fast, PrintfRFC3339Nano(shown)) << shown.UnixSeconds() << " " << shown.Nanos() << " " << off;
      ASSERT_EQ(shown.FormatRFC3339Nano(), fast);
    }
  }
}

}  // namespace
