/*
 * Moves a cursor over the text, one layout element at a time, and builds a UTC time with
 * nanoseconds from the fields it reads. The helper lambdas share that cursor and advance it only
 * past what matched, so an error can quote the text from the element that failed. Month, hour,
 * minute and second are checked as soon as they are read. The day is checked last, because its
 * limit depends on the year and the month.
 */
#include "api/time_notation.h"

#include <chrono>
#include <string>

namespace api {
namespace {

constexpr std::string_view kLayout = "2006-01-02 15:04:05";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

comm::Result<comm::Time> ParseRequestTime(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  size_t pos = 0;
  // The layout elements in order: the piece of layout, and how many digits.
  auto cannot_parse = [&](std::string_view element) {
    return comm::Result<comm::Time>{
        {},
        comm::Error("parsing time " + quoted + " as \"" + std::string(kLayout) + "\": cannot parse \"" +
                    std::string(text.substr(pos)) + "\" as \"" + std::string(element) + "\"")};
  };
  auto out_of_range = [&](std::string_view what) {
    return comm::Result<comm::Time>{{}, comm::Error("parsing time " + quoted + ": " + std::string(what) + " out of range")};
  };
  // Takes up to max_digits digits; with fewer than min_digits it leaves pos and out as they were.
  // For the hour, "9:" gives 9, while "123" gives 12 and leaves "3" to fail as the colon.
  auto number = [&](size_t min_digits, size_t max_digits, int& out) {
    size_t n = 0;
    int v = 0;
    while (n < max_digits && pos + n < text.size() && IsDigit(text[pos + n])) v = v * 10 + (text[pos + n++] - '0');
    if (n < min_digits) return false;
    pos += n;
    out = v;
    return true;
  };
  auto literal = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, 4, year)) return cannot_parse("2006");
  if (!literal('-')) return cannot_parse("-");
  if (!number(2, 2, month)) return cannot_parse("01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot_parse("-");
  if (!number(2, 2, day)) return cannot_parse("02");
  if (!literal(' ')) return cannot_parse(" ");
  if (!number(1, 2, hour)) return cannot_parse("15");
  if (hour > 23) return out_of_range("hour");
  if (!literal(':')) return cannot_parse(":");
  if (!number(2, 2, minute)) return cannot_parse("04");
  if (minute > 59) return out_of_range("minute");
  if (!literal(':')) return cannot_parse(":");
  if (!number(2, 2, second)) return cannot_parse("05");
  if (second > 59) return out_of_range("second");

  int64_t nanos = 0;
  // The separator counts only with a digit after it: a text ending in "05." is refused below with
  // "." as extra text.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && IsDigit(text[pos + 1])) {
    ++pos;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0, and further digits are consumed without adding anything.
    int64_t scale = 100000000;
    while (pos < text.size() && IsDigit(text[pos])) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  if (pos != text.size()) {
    return {{}, comm::Error("parsing time " + quoted + ": extra text: " + "\"" + std::string(text.substr(pos)) + "\"")};
  }
  auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)};
  // Refuses 2023-02-29 and accepts 2024-02-29. A text with both a bad day and extra text has
  // already been reported for the extra text.
  if (day < 1 || !ymd.ok()) return out_of_range("day");
  return {comm::Time::FromCivil(year, month, day, hour, minute, second, nanos), {}};
}

}  // namespace api
