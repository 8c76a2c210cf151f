/*
 * Builds the 12-byte ids from the Unix time in seconds, a number drawn once per process and a
 * running counter, and turns them into hexadecimal text and back.
 */
#include "comm/object_id.h"

#include <atomic>
#include <chrono>
#include <random>

#include "comm/hex.h"

namespace comm {
ObjectId ObjectId::Generate() {
  // Both statics are set once, on the first call, even if several threads make it together; later
  // calls share them.
  static const uint64_t process_unique = std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}())};
  ObjectId id;
  auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  uint32_t c = counter.fetch_add(1);
  // Most significant byte first, so that comparing ids orders them by second: 0x65000001 is stored
  // as 65 00 00 01.
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) id.bytes[4 + i] = static_cast<uint8_t>(process_unique >> (8 * i));
  // Only the counter's low 24 bits fit, so this part repeats after 16,777,216 ids.
  for (int i = 0; i < 3; ++i) id.bytes[9 + i] = static_cast<uint8_t>(c >> (16 - 8 * i));
  return id;
}

bool ObjectId::IsValidHex(std::string_view hex) {
  if (hex.size() != 24) return false;
  for (char c : hex)
    if (HexDigitValue(c) < 0) return false;
  return true;
}

ObjectId ObjectId::FromHex(std::string_view hex) {
  ObjectId id;
  // The same result as for 24 zeros; a caller that must tell them apart asks IsValidHex.
  if (!IsValidHex(hex)) return id;
  for (size_t i = 0; i < 12; ++i)
    id.bytes[i] = static_cast<uint8_t>(HexDigitValue(hex[2 * i]) << 4 | HexDigitValue(hex[2 * i + 1]));
  return id;
}

bool ObjectId::IsZero() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

std::string ObjectId::Hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace comm
