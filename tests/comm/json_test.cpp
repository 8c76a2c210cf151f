#include "comm/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Inner {
  std::string Label;
  int32_t N = 0;

  static constexpr std::string_view kTypeName = "test.Inner";
  static constexpr auto Fields() { return std::tuple{comm::F("Label", &Inner::Label), comm::F("N", &Inner::N, "n")}; }
};

// Declared out of alphabetical order on purpose.
struct Outer {
  int64_t Zeta = 0;
  std::string DefId;
  bool Alpha = false;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  std::map<std::string, int> Counts;

  static constexpr std::string_view kTypeName = "test.Outer";
  static constexpr auto Fields() {
    return std::tuple{comm::F("Zeta", &Outer::Zeta),   comm::F("DefId", &Outer::DefId),
                      comm::F("Alpha", &Outer::Alpha), comm::F("Items", &Outer::Items, "items"),
                      comm::F("Maybe", &Outer::Maybe), comm::F("Counts", &Outer::Counts)};
  }
};

struct Two {
  int Key = 0;
  int KEY = 0;
  static constexpr std::string_view kTypeName = "test.Two";
  static constexpr auto Fields() { return std::tuple{comm::F("Key", &Two::Key), comm::F("KEY", &Two::KEY)}; }
};

struct Stamp {
  comm::Time At;
  comm::ObjectId Id;
  static constexpr std::string_view kTypeName = "test.Stamp";
  static constexpr auto Fields() { return std::tuple{comm::F("At", &Stamp::At), comm::F("Id", &Stamp::Id)}; }
};

template <class T>
std::function<std::string()> Json(T v) {
  return [v] {
    auto [text, err] = comm::ToJson(v);
    EXPECT_FALSE(err) << err.Message();
    return text;
  };
}

std::function<std::string()> Plain(std::string s) {
  return [s] {
    std::string out;
    comm::AppendJsonString(out, s, /*html_escape=*/false);
    return out;
  };
}

struct WriteCase {
  const char* name;
  std::function<std::string()> write;
  std::string want;
};

TEST(JsonWriter, Rules) {
  Outer full;
  full.Zeta = 7;
  full.DefId = "d";
  full.Alpha = true;
  full.Items = {Inner{"x", 1}, Inner{}};
  full.Maybe = Inner{"m", 2};
  full.Counts = {{"b", 1}, {"a", 2}, {"B", 3}};

  const WriteCase cases[] = {
      {"fields in declaration order, zero values written", Json(Outer{}),
       R"({"Zeta":0,"DefId":"","Alpha":false,"items":[],"Maybe":null,"Counts":{}})"},
      {"nested records, explicit keys, sorted map keys", Json(full),
       R"({"Zeta":7,"DefId":"d","Alpha":true,"items":[{"Label":"x","n":1},{"Label":"","n":0}],)"
       R"("Maybe":{"Label":"m","n":2},"Counts":{"B":3,"a":2,"b":1}})"},
      {"html characters escaped", Json(std::string("<a href=\"x\">&</a>")),
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"html characters kept without html escaping", Plain("<a>&"), R"("<a>&")"},
      {"control characters", Json(std::string("a\nb\rc\td\x01\x1f\x7f")), R"("a\nb\rc\td\u0001\u001f)"
                                                                           "\x7f\""},
      {"quote and backslash", Json(std::string("\"\\")), R"("\"\\")"},
      {"invalid byte", Json(std::string("a\xff" "b")), R"("a\ufffdb")"},
      {"truncated sequence", Json(std::string("\xe4\xb8")), R"("\ufffd\ufffd")"},
      {"encoded surrogate", Json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
      {"overlong encoding", Json(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},
      {"valid multi-byte text unchanged", Json(std::string("资产 \xf0\x9f\x98\x80")), "\"资产 \xf0\x9f\x98\x80\""},
      {"line separators escaped", Plain("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")"},
      {"float 1e-7 with exponent", Json(1e-7), "1e-7"},
      {"float 1e-6 without exponent", Json(1e-6), "0.000001"},
      {"float 1e21 with exponent", Json(1e21), "1e+21"},
      {"float 1e20 without exponent", Json(1e20), "100000000000000000000"},
      {"float 0.1 shortest", Json(0.1), "0.1"},
      {"float negative zero", Json(-0.0), "-0"},
      {"float whole number", Json(3.0), "3"},
      {"float 1.5e-300", Json(1.5e-300), "1.5e-300"},
      {"float32 shortest of its own width", Json(0.1f), "0.1"},
      {"integers at their limits", Json(std::vector<int64_t>{std::numeric_limits<int64_t>::min(),
                                                             std::numeric_limits<int64_t>::max()}),
       "[-9223372036854775808,9223372036854775807]"},
      {"uint64 maximum", Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"time with fraction, trailing zeros dropped", Json(comm::Time::FromCivil(2022, 10, 20, 9, 35, 10, 120000000)),
       R"("2022-10-20T09:35:10.12Z")"},
      {"time with nanoseconds", Json(comm::Time::FromCivil(2022, 10, 20, 9, 35, 10, 1)),
       R"("2022-10-20T09:35:10.000000001Z")"},
      {"time on a whole second", Json(comm::Time::FromCivil(2022, 1, 2, 3, 4, 5)), R"("2022-01-02T03:04:05Z")"},
      {"zero time", Json(comm::Time{}), R"("0001-01-01T00:00:00Z")"},
      {"object id lower case", Json(comm::ObjectId::FromHex("0123456789ABCDEFabcdef01")),
       R"("0123456789abcdefabcdef01")"},
      {"zero object id", Json(comm::ObjectId{}), R"("000000000000000000000000")"},
      {"json value object sorted", Json(boost::json::parse(R"({"b":[1,{"z":1,"y":2}],"a":null})")),
       R"({"a":null,"b":[1,{"y":2,"z":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

TEST(JsonWriter, NonFiniteFloatIsAnError) {
  for (double v : {std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    auto [text, err] = comm::ToJson(std::vector<double>{1, v});
    EXPECT_TRUE(err) << v;
  }
}

struct ReadCase {
  const char* name;
  std::string json;
  Outer want;
  bool want_error;
};

// Pieces handed to the sink, then what the writer still holds at the end.
std::vector<std::string> WritePieces(const Outer& v, size_t threshold) {
  std::vector<std::string> pieces;
  std::string out;
  comm::JsonWriter w(out);
  w.FlushTo([&](std::string& text) { pieces.push_back(std::move(text)); }, threshold);
  w.Reserve(size_t{1} << 40);  // capped by the threshold, or this would throw
  comm::WriteJson(w, v);
  EXPECT_FALSE(w.Err());
  pieces.push_back(out);
  return pieces;
}

TEST(JsonWriter, FlushedPiecesJoinToTheWholeText) {
  Outer v;
  v.DefId = "<d>";
  v.Counts = {{"a", 1}};
  for (int i = 0; i < 300; ++i) v.Items.push_back(Inner{std::string(i % 7, 'x') + "<\"\\", i});
  const std::string whole = comm::ToJson(v).value;
  // Every piece but the last one reached the threshold, and passed it by
  // less than one element (each is shorter than 64 bytes here).
  for (size_t threshold : {size_t{0}, size_t{1}, size_t{100}, whole.size() / 2, whole.size() + 1}) {
    SCOPED_TRACE(threshold);
    std::vector<std::string> pieces = WritePieces(v, threshold);
    if (threshold > whole.size()) {
      EXPECT_EQ(pieces.size(), 1u);
    }
    if (threshold <= 1) {
      EXPECT_GT(pieces.size(), v.Items.size());
    }
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_FALSE(pieces[i].empty()) << i;
        EXPECT_GE(pieces[i].size(), threshold) << i;
        EXPECT_LT(pieces[i].size(), threshold + 64) << i;
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, whole);
  }
}

TEST(JsonWriter, NoPiecesAfterAValueFails) {
  std::vector<std::string> pieces;
  std::string out;
  comm::JsonWriter w(out);
  w.FlushTo([&](std::string& text) { pieces.push_back(std::move(text)); }, 1);
  comm::WriteJson(w, std::vector<double>{1, 2, std::nan(""), 3, 4});
  EXPECT_TRUE(w.Err());
  EXPECT_EQ(pieces, (std::vector<std::string>{"[", "1", ",2"}));
}

TEST(JsonReader, KeysAndValues) {
  Outer base;
  base.Zeta = 5;
  base.DefId = "keep";

  Outer folded = base;
  folded.Zeta = 1;
  folded.DefId = "x";
  folded.Items = {Inner{"l", 3}};

  Outer partial = base;
  partial.DefId = "still read";

  Outer overflow = base;
  overflow.Items = {Inner{}};

  Outer replaced = base;
  replaced.DefId = "\xef\xbf\xbd";

  const ReadCase cases[] = {
      {"keys in any case", R"({"zeta":1,"DEFID":"x","ITEMS":[{"label":"l","N":3}]})", folded, false},
      {"unknown keys ignored", R"({"Other":1,"nested":{"a":[1,2]}})", base, false},
      {"null leaves the value", R"({"Zeta":null,"DefId":null})", base, false},
      {"wrong type is an error, other fields still read", R"({"Zeta":"text","DefId":"still read"})", partial, true},
      {"integer out of range", R"({"Items":[{"n":2147483648}]})", overflow, true},
      {"invalid utf-8 in text replaced", "{\"DefId\":\"\xff\"}", replaced, false},
  };
  for (const auto& c : cases) {
    Outer got = base;
    comm::Error err = comm::FromJson(c.json, got);
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << c.name << ": " << err.Message();
    EXPECT_EQ(got.Zeta, c.want.Zeta) << c.name;
    EXPECT_EQ(got.DefId, c.want.DefId) << c.name;
    ASSERT_EQ(got.Items.size(), c.want.Items.size()) << c.name;
    for (size_t i = 0; i < got.Items.size(); ++i) {
      EXPECT_EQ(got.Items[i].Label, c.want.Items[i].Label) << c.name;
      EXPECT_EQ(got.Items[i].N, c.want.Items[i].N) << c.name;
    }
  }
}

TEST(JsonReader, ExactKeyWinsOverFoldedOne) {
  Two got;
  ASSERT_FALSE(comm::FromJson(R"({"KEY":2})", got));
  EXPECT_EQ(got.Key, 0);
  EXPECT_EQ(got.KEY, 2);
}

TEST(JsonReader, SyntaxErrorLeavesTargetUnchanged) {
  Outer got;
  got.Zeta = 9;
  EXPECT_TRUE(comm::FromJson(R"({"Zeta":1)", got));
  EXPECT_TRUE(comm::FromJson("", got));
  EXPECT_EQ(got.Zeta, 9);
}

TEST(JsonRoundTrip, TimesAndIds) {
  Stamp in{comm::Time::FromCivil(2023, 3, 4, 5, 6, 7, 890000000), comm::ObjectId::Generate()};
  auto [text, err] = comm::ToJson(in);
  ASSERT_FALSE(err);
  Stamp out;
  ASSERT_FALSE(comm::FromJson(text, out)) << text;
  EXPECT_EQ(out.At, in.At);
  EXPECT_EQ(out.Id, in.Id);
}

TEST(Base64, RoundTripAndErrors) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto [bytes, err] = comm::Base64Decode(comm::Base64Encode(s));
    ASSERT_FALSE(err) << s;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), s);
  }
  EXPECT_EQ(comm::Base64Encode("ab"), "YWI=");
  EXPECT_TRUE(comm::Base64Decode("YWI").err);
  EXPECT_TRUE(comm::Base64Decode("Y!I=").err);
}

// The string rules one byte at a time, the form the fast writer must match.
std::string BytewiseJsonString(std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n' || c == '\r' || c == '\t') {
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      } else {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = 0;
    // Well-formed sequences of 2 to 4 bytes, shortest form, no surrogates.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80; };
    if (c >= 0xc2 && c <= 0xdf && cont(1)) {
      n = 2, cp = ((c & 0x1fu) << 6) | (s[i + 1] & 0x3f);
    } else if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
      cp = ((c & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3f);
      if (cp >= 0x800 && !(cp >= 0xd800 && cp <= 0xdfff)) n = 3;
    } else if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) | (s[i + 3] & 0x3f);
      if (cp >= 0x10000 && cp <= 0x10ffff) n = 4;
    }
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : std::string(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

TEST(JsonWriter, StringsAsTheBytewiseRules) {
  std::vector<std::string> texts = {"", "plain", "a\"b\\c", "<a href='x'>&amp;</a>", "\u2028\u2029 \xe2\x80\xa8",
                                    "\xff\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80", "\x7f\x1f\x00\x01z"};
  for (int c = 0; c < 256; ++c) texts.push_back(std::string("ab") + static_cast<char>(c) + "cd");
  std::mt19937 rng(7);
  const char pieces[][5] = {"a", "Z", "<", "&", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\x80", "\xff"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    for (int k = rng() % 40; k > 0; --k) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    for (bool html : {true, false}) {
      std::string out;
      comm::AppendJsonString(out, t, html);
      ASSERT_EQ(out, BytewiseJsonString(t, html)) << comm::Base64Encode(t) << " html " << html;
    }
  }
}

}  // namespace
