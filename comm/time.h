#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "comm/error.h"

namespace comm {

using Duration = std::chrono::nanoseconds;

// A day in milliseconds.
inline constexpr int64_t kDayMillis = 86400000;

// An instant with nanosecond precision and the UTC offset it is shown in.
// The default value is the zero time, midnight UTC on 1 January of year 1.
class Time {
 public:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  static Time Now();  // UTC
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMillis(int64_t millis);
  // Civil fields read in UTC; nanos may be anything, it is normalised.
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos = 0);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMillis() const;
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const;
  Time Local() const;  // same instant, shown in the machine's local zone
  Time In(int32_t offset_seconds) const;  // same instant, shown at this UTC offset
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates like the usual time arithmetic
  Time TruncateToMillis() const;

  // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" at offset 0.
  std::string FormatRFC3339Nano() const;
  // The same text into buf, which holds at least kMaxRFC3339Nano bytes; returns its length.
  static constexpr size_t kMaxRFC3339Nano = 64;
  size_t FormatRFC3339NanoTo(char* buf) const;
  // "2006-01-02 15:04:05" in the time's own offset.
  std::string FormatDateTime() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil CivilFields() const;  // in the time's own offset

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 with an optional fraction, as written by FormatRFC3339Nano; the
// time keeps the text's offset, so it is written back as it was read.
Result<Time> ParseRFC3339(std::string_view text);

// The local wall-clock stamp of printed lines: "2022-10-20 09:35:10".
std::string TimeStamp();

}  // namespace comm
