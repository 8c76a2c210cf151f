// The query subset: what it takes, as a tree, and what it refuses, with the
// message a user sees.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api/prom/query_parser.h"

namespace {

using api::prom::Node;
using api::prom::NodeKind;

// Prints a number the way the expected trees write it. NaN and the infinities are handled first,
// since the trimming below relies on a decimal point.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  std::string s = std::to_string(v);
  // std::to_string writes six decimals: 29.500000 is cut to 29.5, and 6.000000 to "6." and then to
  // 6. The point stops the trimming, so 100 keeps its own zeros. Values that need more than six
  // decimals cannot be told apart.
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// The tree in a compact form: sel{name=value,...}[range ms] offset ms,
// (op a b), agg:by(l)(x), call(x), -(x).
std::string Print(const Node& n) {
  // Recurses through args, of which aggregates, calls and negation have one here and binary nodes
  // two. Each operation prints its own parentheses, so the text shows precedence and associativity
  // without doubt.
  switch (n.kind) {
    case NodeKind::kNumber:
      return Number(n.number);
    case NodeKind::kSelector: {
      std::string out = "sel{";
      for (size_t i = 0; i < n.matchers.size(); ++i) {
        // Values are printed unescaped and without quotes, so the expected text shows what the
        // parser made of the escapes.
        if (i) out += ",";
        out += n.matchers[i].Name() + std::string(n.matchers[i].OpText()) + n.matchers[i].Value();
      }
      out += "}";
      // Zero stands for "none". That is unambiguous for a range, since [0s] is refused; an offset
      // of zero prints like no offset.
      if (n.rangeMs) out += "[" + std::to_string(n.rangeMs) + "]";
      if (n.offsetMs) out += " offset " + std::to_string(n.offsetMs);
      return out;
    }
    case NodeKind::kAggregate: {
      // An aggregation without a grouping prints as by(), the same as an empty by. An empty
      // without() stays distinct, as it keeps the labels apart instead of merging them.
      std::string out = n.op + ":" + (n.without ? "without(" : "by(");
      for (size_t i = 0; i < n.grouping.size(); ++i) out += (i ? "," : "") + n.grouping[i];
      return out + ")(" + Print(*n.args[0]) + ")";
    }
    case NodeKind::kCall:
      return n.op + "(" + Print(*n.args[0]) + ")";
    case NodeKind::kBinary:
      return "(" + n.op + " " + Print(*n.args[0]) + " " + Print(*n.args[1]) + ")";
    case NodeKind::kNegate:
      return "-(" + Print(*n.args[0]) + ")";
  }
  return "?";
}

TEST(QueryParser, TakesTheSubset) {
  // A metric name becomes an ordinary __name__ matcher in front of the others. Arithmetic between
  // numbers is folded while parsing: x + 2 * 3 holds a single 6, and 7 % 4 + 1e1 + 0x10 + .5 is 3
  // + 10 + 16 + 0.5 = 29.5. x - 1 - 2 groups to the left and keeps both subtractions, while 2 ^ 3
  // ^ 2 groups to the right as 2 ^ 9. The power binds tighter than the minus sign, hence -4.
  const struct {
    const char* query;
    const char* tree;
  } cases[] = {
      {R"(vorl_asset_count{library="a"})", "sel{__name__=vorl_asset_count,library=a}"},
      {R"({library=~"a|b", type!="10", label!~'x.*',})", "sel{library=~a|b,type!=10,label!~x.*}"},
      {R"(x{l="tab\t\"q\" \\"})", "sel{__name__=x,l=tab\t\"q\" \\}"},
      {"x{l=`raw\\n`}", "sel{__name__=x,l=raw\\n}"},
      {R"(x{l="a"} offset 1h30m)", "sel{__name__=x,l=a} offset 5400000"},
      {R"(x{l="a"} offset -5m)", "sel{__name__=x,l=a} offset -300000"},
      {R"(delta(x{l="a"}[1d] offset 1w))", "delta(sel{__name__=x,l=a}[86400000] offset 604800000)"},
      {R"(increase(x[250ms]))", "increase(sel{__name__=x}[250])"},
      {R"(sum by (library, type_name) (x))", "sum:by(library,type_name)(sel{__name__=x})"},
      {R"(max(x) without (label))", "max:without(label)(sel{__name__=x})"},
      {R"(count without () (x))", "count:without()(sel{__name__=x})"},
      {R"(avg(min(x)))", "avg:by()(min:by()(sel{__name__=x}))"},
      {"x * 1", "(* sel{__name__=x} 1)"},
      {"2 * x / 4", "(/ (* 2 sel{__name__=x}) 4)"},
      {"x - 1 - 2", "(- (- sel{__name__=x} 1) 2)"},
      {"x + 2 * 3", "(+ sel{__name__=x} 6)"},
      {"1 + 1", "2"},
      {"-2 ^ 2", "-4"},
      {"2 ^ 3 ^ 2", "512"},
      {"7 % 4 + 1e1 + 0x10 + .5", "29.5"},
      {"-x", "-(sel{__name__=x})"},
      {"(x) * Inf", "(* sel{__name__=x} Inf)"},
      {"NaN", "NaN"},
      {"x # a comment\n * 2", "(* sel{__name__=x} 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    api::prom::Parsed p = api::prom::ParseQuery(c.query);
    // Ends the test at the first query that is refused, because the next line reads through the
    // pointer.
    ASSERT_TRUE(p.expr) << p.error;
    EXPECT_EQ(Print(*p.expr), c.tree);
  }
}

TEST(QueryParser, RefusesWhatItLeavesOutByName) {
  // Only a part of the message is compared, and a few rows include the position. Positions count
  // from 1: x{l="a" has seven characters, so its missing brace is reported at 8, while an
  // unterminated string is reported where it opens, at 5.
  const struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"", "parse error at char 1: unexpected end of input"},
      {R"(x{l="a")", "parse error at char 8: expected \",\" or \"}\" in a selector, found end of input"},
      {R"(x{l="a})", "parse error at char 5: unterminated string"},
      {R"(x{l=a})", "expected a string after the matcher of \"l\""},
      {R"(x{l~"a"})", "unexpected character '~'"},
      {R"(x{l="\q"})", "unknown escape \"\\q\" in a string"},
      {R"(x{l=~"("})", "invalid regex of label \"l\": missing ): ("},
      {R"q(x{l=~"a)"})q", "invalid regex of label \"l\": unexpected ): a)"},
      {"{}", "a selector needs at least one matcher"},
      {"x)", "parse error at char 2: unexpected \")\""},
      {"rate(x[5m])", "function \"rate\" is not supported"},
      {"abs(x)", "function \"abs\" is not supported"},
      {"topk(3, x)", "aggregation \"topk\" is not supported"},
      {"quantile(0.5, x)", "aggregation \"quantile\" is not supported"},
      {"x > 1", "comparison operator \">\" is not supported"},
      {"x == 1", "comparison operator \"==\" is not supported"},
      {"x and y", "set operator \"and\" is not supported"},
      {"x / y", "arithmetic between two series (\"/\" with a series on both sides) is not supported"},
      {"x + on(a) y", "vector matching (\"on\") is not supported"},
      {"x + bool 1", "vector matching (\"bool\") is not supported"},
      {"x[5m]", "a range selector outside delta() or increase() is not supported"},
      {"sum(x[5m])", "a range selector outside delta() or increase() is not supported"},
      {"x[5m:1m]", "a subquery is not supported"},
      {"x @ 100", "the @ modifier is not supported"},
      {"sum(x) offset 5m", "offset on anything but a selector is not supported"},
      {"delta(x)", "delta() takes a range selector"},
      {"increase(x[5])", "a range needs a unit, as in [5m]"},
      {"x[0s]", "a range must be longer than zero"},
      {"x offset 5", "expected a duration after offset"},
      {"x offset 5m[1m]", "a range comes before offset"},
      {"x[1m1h]", "bad number or duration \"1m1h\""},
      {"sum(1)", "\"sum\" takes a series, not a number"},
      {"\"text\"", "a string as a value is not supported"},
      {"5m", "a duration is not a number"},
      {"sum by (a b) (x)", "expected \",\" or \")\" in the grouping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    api::prom::Parsed p = api::prom::ParseQuery(c.query);
    // A refusal has both signs, no tree and a message.
    EXPECT_FALSE(p.expr);
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

TEST(QueryParser, BoundsTheTextTheNestingAndTheRegex) {
  // One parenthesis more than the limit allows. Parentheses leave no node in the tree, so this
  // bounds the parser's own nesting and not the result's.
  std::string deep(api::prom::kMaxDepth + 1, '(');
  deep += "x" + std::string(api::prom::kMaxDepth + 1, ')');
  EXPECT_NE(api::prom::ParseQuery(deep).error.find("nests deeper than"), std::string::npos);
  std::string fine(api::prom::kMaxDepth / 2, '(');
  fine += "x" + std::string(api::prom::kMaxDepth / 2, ')');
  EXPECT_TRUE(api::prom::ParseQuery(fine).expr) << api::prom::ParseQuery(fine).error;
  // A chain of operators is a tree as deep as the chain is long.
  std::string chain = "x";
  // The loop adds kMaxDepth operators and must fail; the one after it adds one fewer and must
  // pass. The x takes a level itself, so together they fix the limit exactly.
  for (int i = 0; i < api::prom::kMaxDepth; ++i) chain += " + 1";
  EXPECT_NE(api::prom::ParseQuery(chain).error.find("nests deeper than"), std::string::npos);
  chain = "x";
  for (int i = 1; i < api::prom::kMaxDepth; ++i) chain += " + 1";
  EXPECT_TRUE(api::prom::ParseQuery(chain).expr) << api::prom::ParseQuery(chain).error;
  // Two different limits: 100,000 signs are refused for the length of the text, while 5,000 fit
  // within that and are refused for their nesting.
  std::string minus(100000, '-');
  EXPECT_NE(api::prom::ParseQuery(minus + "1").error.find("longer than"), std::string::npos);
  EXPECT_NE(api::prom::ParseQuery(std::string(5000, '-') + "1").error.find("nests deeper than"), std::string::npos);
  // One byte over the limit. The expected message spells the number out, so a change of
  // kMaxRegexBytes also needs a change here.
  std::string regex = "x{l=~\"" + std::string(api::prom::kMaxRegexBytes + 1, 'a') + "\"}";
  EXPECT_NE(api::prom::ParseQuery(regex).error.find("longer than 1024 bytes"), std::string::npos);
}

TEST(QueryParser, RegexesMatchWholeValuesInLinearTime) {
  api::prom::Parsed p = api::prom::ParseQuery(R"(x{a=~"ab|c", b!~"d.*", c=~"(a+)+$"})");
  ASSERT_TRUE(p.expr) << p.error;
  // Index 0 is the __name__ matcher made from x, so the three written in the query are at 1 to 3.
  // The reference stays valid as long as p does.
  const auto& m = p.expr->matchers;
  EXPECT_TRUE(m[1].Matches("ab"));
  EXPECT_TRUE(m[1].Matches("c"));
  EXPECT_FALSE(m[1].Matches("abc"));  // anchored at both ends
  EXPECT_FALSE(m[1].Matches("xab"));
  EXPECT_FALSE(m[2].Matches("dx"));
  // The matcher is negated: it accepts what d.* does not cover as a whole. "xd" has its d in the
  // wrong place, and the empty value has none.
  EXPECT_TRUE(m[2].Matches("xd"));
  EXPECT_TRUE(m[2].Matches(""));
  // A pattern that backtracking engines take exponential time on.
  EXPECT_FALSE(m[3].Matches(std::string(100000, 'a') + "!"));
  EXPECT_TRUE(m[3].Matches(std::string(100000, 'a')));
}

TEST(QueryParser, DurationsInUnitsOrSeconds) {
  // A bare number counts seconds and may have a fraction or a sign. A year is 365 days: 1y2w3d is
  // 365 + 14 + 3 = 382 days, or 33,004,800,000 ms. Units have to go from large to small, so 1m1h
  // is refused, as are values without a finite number or too large for 64 bits of milliseconds.
  const struct {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {{"5m", true, 300000},  {"1h30m", true, 5400000}, {"1y2w3d", true, 33004800000},
               {"250ms", true, 250},  {"30", true, 30000},      {"1.5", true, 1500},
               {"0", true, 0},        {"-2", true, -2000},      {"1m1h", false, 0},
               {"5q", false, 0},      {"", false, 0},           {"m", false, 0},
               {"inf", false, 0},     {"nan", false, 0},        {"1e300", false, 0},
               {"99999999999999999999y", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no row expects, so the row for "0" shows that the result was really
    // written.
    int64_t ms = -1;
    EXPECT_EQ(api::prom::ParseDuration(c.text, ms), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

}  // namespace
