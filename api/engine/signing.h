#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api::engine {

// HMAC-SHA256 of data under key, as raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
// Compares in time that does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Base64 with the URL alphabet and no padding.
std::string Base64UrlEncode(std::string_view data);
// Accepts the URL alphabet only, without padding.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace api::engine
