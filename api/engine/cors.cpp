/*
 * Builds a handler that opens answers to any origin and settles preflight requests itself. The
 * configured lists are cleaned and joined once, when the handler is made, so that a request costs
 * a comparison of its Origin with its Host and the setting of finished strings. A request without
 * an Origin passes untouched.
 */
#include "api/engine/cors.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace api::engine {
namespace {

std::vector<std::string> Normalise(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string_view s = item;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // The first of equal items keeps its place: " GET" and "get" leave one "get".
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// "content-type" -> "Content-Type".
std::string Canonical(std::string name) {
  bool upper = true;
  for (char& ch : name) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // Letters are raised only at the start and after '-', never lowered, so the name must come in
    // lower case.
    upper = ch == '-';
  }
  return name;
}

}  // namespace

HandlerFunc Cors(const CorsConfig& config) {
  std::vector<std::string> methods = Normalise(config.allow_methods);
  for (auto& m : methods) std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::vector<std::string> headers = Normalise(config.allow_headers);
  for (auto& h : headers) h = Canonical(h);
  std::string allow_methods = Join(methods);
  std::string allow_headers = Join(headers);
  std::string max_age = std::to_string(config.max_age.count());
  // The strings are captured by copy, as the handler outlives config and these locals.
  return [=](RequestContext& c) {
    std::string_view origin = c.Req()[http::field::origin];
    if (origin.empty()) return;
    std::string_view host = c.Req()[http::field::host];
    for (std::string_view scheme : {"http://", "https://"})
      if (origin.starts_with(scheme) && origin.substr(scheme.size()) == host) return;
    c.SetHeader("Access-Control-Allow-Origin", "*");
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", allow_methods);
      c.SetHeader("Access-Control-Allow-Headers", allow_headers);
      c.SetHeader("Access-Control-Max-Age", max_age);
      c.AbortWithStatus(204);
    }
  };
}

}  // namespace api::engine
