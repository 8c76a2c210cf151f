// Edge values found by the fuzz targets: numbers at and past the range of a
// double or a float, times at the ends of the millisecond range and of the
// four-digit years.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "comm/bson.h"
#include "comm/json.h"
#include "comm/time.h"

namespace {

// F32 has the narrower range, so a number such as 1e300 fits F64 but not F32. kTypeName and the
// field name together form the "test.Floats.F32" expected in the error messages.
struct Floats {
  float F32 = 0;
  double F64 = 0;
  static constexpr std::string_view kTypeName = "test.Floats";
  static constexpr auto Fields() { return std::tuple{comm::F("F32", &Floats::F32), comm::F("F64", &Floats::F64)}; }
};

TEST(JsonNumbers, ParsedToTheNearestDoubleOrRefused) {
  struct Case {
    std::string text;
    bool ok;
    std::string written;  // the value written back
  };
  // Range is judged on the value, not the exponent alone: 0e309 is zero and passes, while 0.5e309
  // is 5e308, above the largest double, and is refused. Numbers too small become zero and keep
  // their sign. 18446744073709551615 has to come back digit for digit, which a double could not
  // do, as it would round to 18446744073709551616.
  const Case cases[] = {
      {"0e309", true, "0"},  // not NaN
      {"0.0e999", true, "0"},
      {"-0e400", true, "-0"},
      {"30e29", true, "3e+30"},  // the nearest double, written back the same
      {"3e+30", true, "3e+30"},
      {"1e-400", true, "0"},
      {"-1e-400", true, "-0"},
      {"4.9e-324", true, "5e-324"},
      {"1.7976931348623157e308", true, "1.7976931348623157e+308"},
      {"12345678901234567890123", true, "1.2345678901234568e+22"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"1e400", false, ""},  // would be an infinity no writer can write
      {"-1e400", false, ""},
      {"0.5e309", false, ""},
      {"1.7976931348623159e308", false, ""},
      {"[1, 2e308]", false, ""},
      {R"({"a":{"b":[0, 1e999]}})", false, ""},
  };
  for (const auto& c : cases) {
    auto [v, err] = comm::ParseJson(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Message();
    // Refused texts have nothing to write back, and after an unexpected error the value would not
    // be worth comparing.
    if (!c.ok || err) continue;
    auto [text, werr] = comm::ToJson(v);
    EXPECT_FALSE(werr) << c.text;
    EXPECT_EQ(text, c.written) << c.text;
  }
}

TEST(JsonNumbers, RoundTripOfDoublesIsExact) {
  // Includes the smallest normal double and the smallest subnormal, 5e-324. The literal
  // 9007199254740993.0 is 2^53 + 1, which the compiler already rounds to 9007199254740992, so that
  // is the value that must return.
  for (double d : {3e30, 0.1, 1e23, 2.2250738585072014e-308, 5e-324, 123456.789e-100, 9007199254740993.0}) {
    auto [text, err] = comm::ToJson(d);
    ASSERT_FALSE(err);
    auto [v, perr] = comm::ParseJson(text);
    ASSERT_FALSE(perr) << text;
    EXPECT_EQ(v.to_number<double>(), d) << text;
  }
}

TEST(JsonNumbers, FloatOutOfItsRangeIsATypeError) {
  struct Case {
    std::string json;
    bool ok;
    float f32;
    std::string message;
  };
  // The limit lies halfway between the largest float and 2^128, at about 3.4028235677973366e38.
  // 3.40282356e38 is below it and rounds down to the largest float; the halfway value itself would
  // round to infinity and is refused.
  const Case cases[] = {
      {R"({"F32": 3.4028234663852886e38})", true, std::numeric_limits<float>::max()},
      {R"({"F32": -3.4028234663852886e38})", true, -std::numeric_limits<float>::max()},
      {R"({"F32": 3.4028235e+38})", true, std::numeric_limits<float>::max()},  // as the writer writes it
      {R"({"F32": 3.40282356e38})", true, std::numeric_limits<float>::max()},
      {R"({"F32": 1e-50})", true, 0.0f},
      {R"({"F32": 1e300, "F64": 2})", false, 7.0f,
       "json: cannot unmarshal number 1E300 into field test.Floats.F32 of type float32"},
      {R"({"F32": 3.4028235677973366e38})", false, 7.0f,
       "json: cannot unmarshal number 3.4028235677973366E38 into field test.Floats.F32 of type float32"},
      {R"({"F32": -3.5e38})", false, 7.0f,
       "json: cannot unmarshal number -3.5E38 into field test.Floats.F32 of type float32"},
  };
  for (const auto& c : cases) {
    // Starting from 7 shows whether the field was written: a refused number must leave it at 7,
    // while 1e-50 must turn it into 0.
    Floats out{7.0f, 0};
    comm::Error err = comm::FromJson(c.json, out);
    EXPECT_EQ(!err, c.ok) << c.json;
    EXPECT_EQ(out.F32, c.f32) << c.json;
    if (!c.ok) {
      EXPECT_EQ(err.Message(), c.message) << c.json;
    }
    // Checked after failures too, since an infinity left in the struct could not be written as
    // JSON.
    auto [text, werr] = comm::ToJson(out);
    EXPECT_FALSE(werr) << c.json << " gave " << text;
  }
}

TEST(TimeEdges, MillisecondsAtTheEndsOfTheRange) {
  // Negative times need rounding down for Nanos to stay in 0 to 999999999: -1001 ms is -2 s plus
  // 999000000 ns, where plain division would give -1 s and a negative remainder.
  for (int64_t ms : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1, int64_t{-1001},
                     int64_t{-1}, int64_t{0}, int64_t{999}, std::numeric_limits<int64_t>::max()}) {
    comm::Time t = comm::Time::FromUnixMillis(ms);
    EXPECT_EQ(t.UnixMillis(), ms);
    EXPECT_GE(t.Nanos(), 0);
    EXPECT_LT(t.Nanos(), 1000000000);
    EXPECT_EQ(t.TruncateToMillis().UnixMillis(), ms);
  }
  // These are seconds, so multiplying by 1000 would overflow int64_t; the result has to stop at
  // the nearest end of the range instead of wrapping.
  EXPECT_EQ(comm::Time::FromUnix(std::numeric_limits<int64_t>::max()).UnixMillis(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(comm::Time::FromUnix(std::numeric_limits<int64_t>::min() / 2).UnixMillis(),
            std::numeric_limits<int64_t>::min());
}

TEST(TimeEdges, BsonDatetimeAtTheEndsOfTheRangeRoundTrips) {
  for (int64_t ms : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    comm::BsonPtr doc = comm::NewBson();
    // The value goes in through the raw BSON call and is read back with the raw iterator below, so
    // only the trip through BsonMap can change it.
    bson_append_date_time(doc.get(), "t", 1, ms);
    comm::BsonMap m;
    ASSERT_FALSE(comm::BsonRead(doc.get(), m));
    comm::BsonPtr again = comm::NewBson();
    comm::BsonAppend(again.get(), m);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, again.get(), "t"));
    EXPECT_EQ(bson_iter_date_time(&it), ms);
  }
}

TEST(TimeEdges, ParsedTimeKeepsItsOffset) {
  struct Case {
    std::string text;
    int32_t offset;
  };
  // The offset has to be applied before the year is formatted: the first text is
  // 10000-01-01T23:58:59 in UTC, five digits, but its local year is 9999.
  const Case cases[] = {
      {"9999-12-31T23:59:59.999999999-23:59", -(23 * 3600 + 59 * 60)},  // year 10000 in UTC
      {"0000-01-01T00:00:00+01:00", 3600},                              // year -1 in UTC
      {"2022-10-20T17:35:10+08:00", 8 * 3600},
      {"2022-10-20T09:35:10Z", 0},
  };
  for (const auto& c : cases) {
    auto [t, err] = comm::ParseRFC3339(c.text);
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(t.OffsetSeconds(), c.offset) << c.text;
    // The text must match exactly, so a zero offset is written as Z and a zero fraction is left
    // out.
    EXPECT_EQ(t.FormatRFC3339Nano(), c.text);
    auto [json, werr] = comm::ToJson(t);
    ASSERT_FALSE(werr);
    comm::Time back;
    EXPECT_FALSE(comm::FromJson(json, back)) << json;
    EXPECT_EQ(back, t) << json;
  }
}

}  // namespace
