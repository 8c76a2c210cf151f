/*
 * Exercises the connect step of the bus through its printed lines and its returned bus and error.
 * The first three tests build an OutputCapture before connecting, so write 0 is the "conning"
 * line, and then compare later writes with exact text or, where a timestamp leads, with a pattern.
 * The last test covers the variant that takes replyers along with the URL.
 */
#include <gtest/gtest.h>

#include <regex>

#include "comm/nats.h"
#include "tests/comm/nats_fixture.h"
#include "tests/support/servers.h"

namespace {

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// regex_match has to cover a whole write, so a pattern must spell out the closing newline too.
bool AnyWriteMatches(const OutputCapture& out, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& w : out.Writes()) {
    if (std::regex_match(w, re)) return true;
  }
  return false;
}

TEST(NatsConnect, EmptyUrlUsesTheLocalDefault) {
  OutputCapture out;
  auto [bus, err] = comm::NewNatsBus("", 0, 1);
  EXPECT_EQ(out.Writes().at(0), "conning to nats ====>  nats://127.0.0.1:4222\n");
  // Either outcome is valid, depending on whether the machine runs a server on the default port.
  if (TcpReachable("127.0.0.1", 4222)) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(AnyWriteMatches(out, kStamp + " nats bus Connected: nats://127.0.0.1:4222\n"));
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(bus, nullptr);
    EXPECT_EQ(out.Writes().at(1), "conn to nats failed ====>  nats://127.0.0.1:4222 " + err.Message() + "\n");
  }
}

TEST(NatsConnect, PasswordIsMaskedInEveryLine) {
  std::string url = StackNatsUrl();
  std::string withUser = "nats://alice:s3cr3t@" + url.substr(url.find("://") + 3);
  OutputCapture out;
  auto [bus, err] = comm::NewNatsBus(withUser, 0, 1);
  ASSERT_FALSE(err) << err.Message();
  std::string shown = "nats://alice:***@" + url.substr(url.find("://") + 3);
  EXPECT_EQ(out.Writes().at(0), "conning to nats ====>  " + shown + "\n");
  // Dots and asterisks are escaped to match literally: "***" becomes "\*\*\*", which would
  // otherwise be read as repetition.
  EXPECT_TRUE(AnyWriteMatches(out, kStamp + " nats bus Connected: " + std::regex_replace(shown, std::regex(R"([.*])"), R"(\$&)") + "\n"));
  EXPECT_EQ(out.All().find("s3cr3t"), std::string::npos);
}

TEST(NatsConnect, UnreachableServerFailsWithoutConnectedLine) {
  std::string url = "nats://127.0.0.1:" + std::to_string(FreePort());
  OutputCapture out;
  auto [bus, err] = comm::NewNatsBus(url, 5, 1);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Message().empty());
  EXPECT_EQ(bus, nullptr);
  // Comparing the whole list also proves that a limit of 5 reconnects prints no further attempts
  // for a failed first connect.
  EXPECT_EQ(out.Writes(), (std::vector<std::string>{"conning to nats ====>  " + url + "\n",
                                                    "conn to nats failed ====>  " + url + " " + err.Message() + "\n"}));
}

TEST(NatsConnect, NewNatsBus2KeepsTheReplyersAndReturnsTheConnectError) {
  auto replyer = comm::MakeReplyer<std::string>(UniqueName("r2"), [](natsMsg*, std::string& s) -> comm::AnyValue {
    return "echo:" + s;
  });
  auto [bus, err] = comm::NewNatsBus2(StackNatsUrl(), 0, 1, {}, {replyer});
  ASSERT_FALSE(err) << err.Message();
  StartRun(bus);
  std::string got;
  ASSERT_FALSE(bus->Request(replyer->Subject, std::string("hi"), std::chrono::seconds(2), &got));
  EXPECT_EQ(got, "echo:hi");

  auto [none, err2] = comm::NewNatsBus2("nats://127.0.0.1:" + std::to_string(FreePort()), 0, 1, {}, {replyer});
  EXPECT_TRUE(err2);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
