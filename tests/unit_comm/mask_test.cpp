#include "comm/mask.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskUrl, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"nats://user:secret@127.0.0.1:4222", "nats://user:***@127.0.0.1:4222"},
      {"nats://token@127.0.0.1:4222", "nats://***@127.0.0.1:4222"},
      {"nats://:secret@host", "nats://:***@host"},
      {"mongodb://u:p@ss@host:27017/lib?authSource=admin", "mongodb://u:***@host:27017/lib?authSource=admin"},
      {"mongodb://u:p@host/db?x=a@b", "mongodb://u:***@host/db?x=a@b"},
      {"nats://a:b@h1:4222,nats://c:d@h2:4222", "nats://a:***@h1:4222,nats://c:***@h2:4222"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"mongodb://host/db?authSource=admin", "mongodb://host/db?authSource=admin"},
      {"http://host/path@x", "http://host/path@x"},
      {"user:pass@host", "user:pass@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::MaskUrl(c.in), c.want) << c.in;
}

}  // namespace
