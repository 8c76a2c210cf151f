/*
 * Reads a request's time from left to right with one shared position and returns the first failure
 * as a message that quotes the text. The small lambdas move the position only when a piece fits,
 * so a message shows the rest of the text from the piece that failed. Month, hour, minute and
 * second are range-checked as they are read; the day waits for the calendar check at the end.
 */
#include "api/time_notation.h"

#include <chrono>
#include <string>

namespace api {
namespace {

// What a user types, as the messages name it.
constexpr std::string_view kForm = "YYYY-MM-DD HH:MM:SS";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

comm::Result<comm::Time> ParseRequestTime(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  size_t pos = 0;
  auto cannot_parse = [&](std::string_view expected) {
    return comm::Result<comm::Time>{{}, comm::Error("time " + quoted + " is not " + std::string(kForm) + ": expected " +
                                                    std::string(expected) + " at \"" +
                                                    std::string(text.substr(pos)) + "\"")};
  };
  auto out_of_range = [&](std::string_view what) {
    return comm::Result<comm::Time>{{}, comm::Error("time " + quoted + ": " + std::string(what) + " out of range")};
  };
  // Takes as many digits as it finds, up to max_digits: 9:05 gives the hour 9, while a year
  // written 20221 gives 2022 and then fails at the missing dash.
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
  if (!number(4, 4, year)) return cannot_parse("the year (YYYY, four digits)");
  if (!literal('-')) return cannot_parse("\"-\"");
  if (!number(2, 2, month)) return cannot_parse("the month (MM, two digits)");
  if (month < 1 || month > 12) return out_of_range("the month (01 to 12) is");
  if (!literal('-')) return cannot_parse("\"-\"");
  if (!number(2, 2, day)) return cannot_parse("the day (DD, two digits)");
  if (!literal(' ')) return cannot_parse("a space");
  if (!number(1, 2, hour)) return cannot_parse("the hour (HH)");
  if (hour > 23) return out_of_range("the hour (00 to 23) is");
  if (!literal(':')) return cannot_parse("\":\"");
  if (!number(2, 2, minute)) return cannot_parse("the minute (MM, two digits)");
  if (minute > 59) return out_of_range("the minute (00 to 59) is");
  if (!literal(':')) return cannot_parse("\":\"");
  if (!number(2, 2, second)) return cannot_parse("the second (SS, two digits)");
  if (second > 59) return out_of_range("the second (00 to 59) is");

  int64_t nanos = 0;
  // A point or comma without a digit after it is not taken, so it ends in the extra text error
  // below.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && IsDigit(text[pos + 1])) {
    ++pos;
    // Weight of the next digit in nanoseconds: .25 adds 2 * 100000000 and 5 * 10000000, which
    // makes 250000000. After nine digits it is 0, so further digits are cut off without rounding.
    int64_t scale = 100000000;
    while (pos < text.size() && IsDigit(text[pos])) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  if (pos != text.size()) {
    return {{}, comm::Error("time " + quoted + " is not " + std::string(kForm) + ": extra text \"" +
                            std::string(text.substr(pos)) + "\" at the end")};
  }
  auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)};
  // Month lengths and leap years are settled here: 2024-02-29 passes, 2023-02-29 does not.
  if (day < 1 || !ymd.ok()) return out_of_range("the day (01 to the last of its month) is");
  return {comm::Time::FromCivil(year, month, day, hour, minute, second, nanos), {}};
}

}  // namespace api
