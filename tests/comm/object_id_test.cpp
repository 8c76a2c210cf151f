#include "comm/object_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

TEST(ObjectId, FromHex) {
  struct Case {
    const char* hex;
    bool valid;
    const char* want;
  };
  const Case cases[] = {
      {"5f1b2c3d4e5f60718293a4b5", true, "5f1b2c3d4e5f60718293a4b5"},
      {"5F1B2C3D4E5F60718293A4B5", true, "5f1b2c3d4e5f60718293a4b5"},
      {"000000000000000000000000", true, "000000000000000000000000"},
      {"5f1b2c3d4e5f60718293a4b", false, "000000000000000000000000"},
      {"5f1b2c3d4e5f60718293a4b50", false, "000000000000000000000000"},
      {"5f1b2c3d4e5f60718293a4bg", false, "000000000000000000000000"},
      {" f1b2c3d4e5f60718293a4b5", false, "000000000000000000000000"},
      {"", false, "000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comm::ObjectId::IsValidHex(c.hex), c.valid) << c.hex;
    comm::ObjectId id = comm::ObjectId::FromHex(c.hex);
    EXPECT_EQ(id.Hex(), c.want) << c.hex;
    EXPECT_EQ(id.IsZero(), std::string(c.want) == "000000000000000000000000") << c.hex;
  }
}

TEST(ObjectId, GenerateIsUniqueAndStartsWithTheTime) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = now();
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    comm::ObjectId id = comm::ObjectId::Generate();
    EXPECT_FALSE(id.IsZero());
    EXPECT_TRUE(seen.insert(id.Hex()).second) << id.Hex();
    EXPECT_EQ(comm::ObjectId::FromHex(id.Hex()), id);
    uint32_t secs = uint32_t{id.bytes[0]} << 24 | uint32_t{id.bytes[1]} << 16 | uint32_t{id.bytes[2]} << 8 | id.bytes[3];
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, now());
  }
}

TEST(ObjectId, OrderFollowsBytes) {
  EXPECT_LT(comm::ObjectId::FromHex("000000000000000000000001"), comm::ObjectId::FromHex("000000000000000000000002"));
  EXPECT_LT(comm::ObjectId::FromHex("00000000000000000000ffff"), comm::ObjectId::FromHex("010000000000000000000000"));
}

}  // namespace
