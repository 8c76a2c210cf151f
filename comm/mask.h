#pragma once

#include <string>
#include <string_view>

namespace comm {

// A URL (or comma-separated list of URLs) with the password of its user
// information, or a token standing alone as user information, shown as "***".
std::string MaskUrl(std::string_view url);

}  // namespace comm
