// The listening address as configured, without a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine/listener.h"

namespace {

TEST(ListenAddress, ParsedOrRefusedWithTheReason) {
  struct Case {
    std::string address;
    std::string host;  // "" for every interface
    int port;          // -1: refused
    std::string error;
  };
  // Port 0 and 65535 are the accepted ends of the range. An address without brackets is split at
  // its last colon, so "::1:80" gives host "::1" and port 80, while "8080" has no colon and so no
  // port.
  const std::vector<Case> cases = {
      {":8080", "", 8080, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"::1:80", "::1", 80, ""},
      {"8080", "", -1, "missing port in address 8080"},
      {"a:80", "", -1, "invalid host in address a:80"},
      {":65536", "", -1, "invalid port in address :65536"},
      {":80x", "", -1, "invalid port in address :80x"},
      {":", "", -1, "invalid port in address :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto [where, err] = api::engine::ParseListenAddress(c.address);
    if (c.port < 0) {
      EXPECT_EQ(err.Message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(where.port, c.port);
    // The host is optional and must be tested before it is dereferenced. to_string() writes IPv6
    // without brackets, hence "::1" for "[::1]:65535".
    EXPECT_EQ(where.host ? where.host->to_string() : "", c.host);
  }
}

}  // namespace
