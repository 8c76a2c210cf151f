/*
 * Turns instants into text and back and does the arithmetic on them. An instant is held as whole
 * Unix seconds plus 0 to 999999999 nanoseconds; the UTC offset is kept apart and changes only the
 * civil fields shown. FromUnix does the normalising that Add and the factories for other units
 * rely on. CivilFields splits an instant into the fields both formatters print, and ParseRFC3339
 * goes the other way through FromCivil.
 */
#include "comm/time.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

namespace comm {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Rounds toward negative infinity, where plain division rounds toward zero: -1 by 1000 gives -1,
// not 0. What is left over is then never negative for a positive b, which keeps times before 1970
// right.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The offset is the one in force at that instant, so a summer and a winter time can differ. If the
// conversion fails, 0 (UTC) is used.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnix(0, ns);
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // Carries whole seconds out of nanos in either direction: 0 s and -1 ns become -1 s and
  // 999999999 ns.
  seconds += FloorDiv(nanos, 1000000000);
  nanos -= FloorDiv(nanos, 1000000000) * 1000000000;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromUnixMillis(int64_t millis) {
  // Brings the remainder to 0-999 to match the floored quotient: -1 ms becomes -1 s plus 999 ms.
  int64_t rem = millis % 1000;
  if (rem < 0) rem += 1000;
  return FromUnix(FloorDiv(millis, 1000), rem * 1000000);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)};
  // The month must be 1 to 12 for this day count to be defined. Hour, minute and second are simply
  // added below, so hour 24 means midnight of the next day.
  int64_t d = sys_days(ymd).time_since_epoch().count();
  return FromUnix(d * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second, nanos);
}

int64_t Time::UnixMillis() const {
  // Every time made from milliseconds gives them back; the rest saturate.
  __int128 ms = static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

// The offset is looked up once, here; a later Add keeps it even across a daylight saving change.
Time Time::Local() const {
  Time t = *this;
  t.offset_ = LocalOffsetAt(sec_);
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  // Only the part below one second goes through FromUnix, which carries it: 800000000 ns plus
  // 500000000 ns gives one more second and 300000000 ns. FromUnix returns offset 0, so the offset
  // is copied back below.
  Time t = FromUnix(sec_, int64_t{nsec_} + d.count() % 1000000000);
  t.sec_ += d.count() / 1000000000;
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Worked out in 128 bits, because the nanoseconds between two times overflow 64 bits after about
  // 292 years.
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * 1000000000 + (nsec_ - other.nsec_);
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(diff));
}

Time Time::TruncateToMillis() const {
  Time t = *this;
  // nsec_ is never negative, so this moves to the earlier millisecond before 1970 as well.
  t.nsec_ -= t.nsec_ % 1000000;
  return t;
}

Time::Civil Time::CivilFields() const {
  int64_t local = sec_ + offset_;
  // Floored so that the seconds within the day stay 0-86399: local second -1 is day -1 at 86399,
  // shown as 1969-12-31 23:59:59.
  int64_t day_number = FloorDiv(local, 86400);
  int64_t secs = local - day_number * 86400;
  std::chrono::year_month_day ymd{sys_days{days{day_number}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

std::string Time::FormatDateTime() const {
  Civil c = CivilFields();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

namespace {

// Two decimal digits of v (0-99).
char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

// The text gets no terminating null; callers must use the returned length.
size_t Time::FormatRFC3339NanoTo(char* buf) const {
  Civil c = CivilFields();
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    p = Put2(Put2(p, c.year / 100), c.year % 100);
  } else {
    p += std::snprintf(p, 24, "%04d", c.year);
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = 'T';
  p = Put2(p, c.hour);
  *p++ = ':';
  p = Put2(p, c.minute);
  *p++ = ':';
  p = Put2(p, c.second);
  if (nsec_ != 0) {
    *p++ = '.';
    int32_t n = nsec_;
    char digits[9];
    // Filled from the right so that leading zeros stay: 50000000 ns gives "050000000", written as
    // ".05" once the trailing zeros are dropped. That trimming loop stops because nsec_ is not 0
    // here.
    for (int i = 8; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) *p++ = digits[i];
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    *p++ = offset_ < 0 ? '-' : '+';
    if (off / 3600 < 100) {
      p = Put2(p, off / 3600);
    } else {
      p += std::snprintf(p, 16, "%d", off / 3600);
    }
    *p++ = ':';
    p = Put2(p, off / 60 % 60);
  }
  return static_cast<size_t>(p - buf);
}

std::string Time::FormatRFC3339Nano() const {
  char buf[kMaxRFC3339Nano];
  return std::string(buf, FormatRFC3339NanoTo(buf));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&] { return Result<Time>{{}, Error("parsing time \"" + std::string(s) + "\": invalid RFC 3339 time")}; };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must come before the first s[...] access. The shortest valid text has 20
  // characters: 19 for date and time, and "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return fail();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" adds 500000000. After nine digits scale is 0, so further digits are accepted but add
      // nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return fail();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  // Text left over after the offset is an error, and so is a leap second (60).
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return fail();
  auto ymd = std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)};
  // Refuses days the month does not have, such as 30 February.
  if (!ymd.ok()) return fail();
  Time t = Time::FromCivil(y, mo, d, h, mi, se, nanos);
  // FromCivil read the fields as UTC, so the offset is taken off to get the instant:
  // 09:35:10+08:00 is 01:35:10Z.
  return {Time::FromUnix(t.UnixSeconds() - offset, t.Nanos()).In(offset), {}};
}

std::string TimeStamp() { return Time::Now().Local().FormatDateTime(); }

}  // namespace comm
