#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace comm {

// MongoDB's 12-byte object id. The default value is the all-zero id.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  static ObjectId Generate();
  // 24 hexadecimal digits of either case; anything else gives the all-zero id.
  static ObjectId FromHex(std::string_view hex);
  static bool IsValidHex(std::string_view hex);

  bool IsZero() const;
  std::string Hex() const;  // 24 lowercase digits

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

}  // namespace comm
