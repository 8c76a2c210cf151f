#include "comm/mask.h"

namespace comm {
namespace {

std::string MaskOne(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  std::string masked = colon == std::string_view::npos ? "***" : std::string(userinfo.substr(0, colon)) + ":***";
  return std::string(url.substr(0, start)) + masked + std::string(url.substr(start + at));
}

}  // namespace

std::string MaskUrl(std::string_view url) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t comma = url.find(',', pos);
    out += MaskOne(url.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    out += ',';
    pos = comma + 1;
  }
  return out;
}

}  // namespace comm
