#include "comm/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(QuoteString, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"资产数据为空", "\"资产数据为空\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::QuoteString(c.in), c.want) << c.in;
}

// Outside text on one line, without a code a terminal would act on.
TEST(EscapeControls, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\" c:\\dir", "say \"hi\" c:\\dir"},
      {"line one\nline two\r\n", R"(line one\nline two\r\n)"},
      {"\x1b[2J\x1b[31mred\x1b[0m", R"(\x1b[2J\x1b[31mred\x1b[0m)"},
      {std::string("nul\0tab\t", 8), R"(nul\x00tab\t)"},
      {"\a\b\x7f", R"(\x07\x08\x7f)"},
      {"\xc2\x9b" "31m", R"(\u009b31m)"},
      {"sep\xe2\x80\xa8", R"(sep\u2028)"},
      {"bad\xff", R"(bad\xff)"},
      {"资产数据为空", "资产数据为空"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::EscapeControls(c.in), c.want) << comm::QuoteString(c.in);
}

TEST(Quote, ErrorOrNil) {
  EXPECT_EQ(comm::Quote(comm::Error("nats: \"timeout\"")), R"("nats: \"timeout\"")");
  EXPECT_EQ(comm::Quote(comm::Error()), "%!q(<nil>)");
}

TEST(Sprint, OperandsJoinedByOneSpace) {
  EXPECT_EQ(comm::Sprint("conning to nats ====> ", "nats://h:4222"), "conning to nats ====>  nats://h:4222");
  EXPECT_EQ(comm::Sprint("err", comm::Error()), "err <nil>");
  EXPECT_EQ(comm::Sprint("err", comm::Error("boom")), "err boom");
  EXPECT_EQ(comm::Sprint(1, true, std::string("x"), -2L), "1 true x -2");
  EXPECT_EQ(comm::Sprint(), "");
}

TEST(Text, FloatsShortest) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},          {0.1, "0.1"},           {123456, "123456"},        {1e6, "1e+06"},
      {123456789, "1.23456789e+08"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},    {-2.5, "-2.5"},
      {1e21, "1e+21"},   {NAN, "NaN"},           {INFINITY, "+Inf"},        {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::Text(c.v), c.want) << c.want;
  EXPECT_EQ(comm::Text(0.1f), "0.1");
}

TEST(Sprintf, Formats) {
  EXPECT_EQ(comm::Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(comm::Sprintf("no operands"), "no operands");
  EXPECT_EQ(comm::Sprintf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

TEST(Println, ReachesListenersAsOneWrite) {
  std::string seen;
  int calls = 0;
  int id = comm::AddOutputListener([&](std::string_view s) {
    seen += s;
    ++calls;
  });
  comm::Println("Env NATS=>", "");
  comm::RemoveOutputListener(id);
  comm::Println("after removal");
  EXPECT_EQ(seen, "Env NATS=> \n");
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

TEST(PrintBatch, QueuesItsLinesTogetherWhenTheOutermostEnds) {
  std::vector<std::string> writes;
  int id = comm::AddOutputListener([&](std::string_view s) { writes.emplace_back(s); });
  comm::Print("before\n");
  {
    comm::PrintBatch outer;
    comm::Print("a\n");
    {
      comm::PrintBatch inner;
      comm::Print("b\n");
    }
    comm::Println("c");
    EXPECT_EQ(writes, std::vector<std::string>{"before\n"});
  }
  comm::Print("after\n");
  // Past 64 KiB a batch is queued before it ends, still in order.
  const std::string big(40 * 1024, 'x');
  {
    comm::PrintBatch batch;
    comm::Print(big);
    comm::Print(big);
    comm::Print("tail\n");
    EXPECT_EQ(writes.size(), 4u);
  }
  comm::RemoveOutputListener(id);
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[1], "a\nb\nc\n");
  EXPECT_EQ(writes[2], "after\n");
  EXPECT_EQ(writes[3], big + big);
  EXPECT_EQ(writes[4], "tail\n");
}

}  // namespace
