// The path router alone: route patterns added from the input, then one path
// looked up. A match rebuilt from its pattern and parameters is the path, and
// every literal route finds itself.
//
// Input: one pattern per line, the last line is the path to look up.

#include <string>
#include <vector>

#include "api/engine/request_context.h"
#include "api/engine/router.h"
#include "fuzz/fuzz_check.h"

namespace {

using api::engine::Params;
using api::engine::Router;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

int matched = -1;

// Which route a chain belongs to.
int RouteOf(const api::engine::HandlersChain& chain) {
  static api::engine::RequestContext unused(api::engine::Request{}, "");
  matched = -1;
  chain.front()(unused);
  return matched;
}

std::string Rebuild(std::string_view pattern, const Params& params) {
  std::string out;
  size_t next = 0;
  auto segments = Split(pattern.substr(1), '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) {
      FUZZ_CHECK(next < params.size() && params[next].first == seg.substr(1));
      const std::string& value = params[next++].second;
      if (seg[0] == ':') {
        FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
        out += "/" + value;
      } else {
        FUZZ_CHECK(!value.empty() && value[0] == '/');
        out += value;
      }
    } else {
      out += "/" + std::string(seg);
    }
  }
  FUZZ_CHECK(next == params.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = Split(FuzzText(data, size), '\n');
  if (lines.size() > 64) return 0;
  const std::string_view path = lines.back();
  lines.pop_back();

  Router router;
  std::vector<std::string> added(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const int index = static_cast<int>(i);
    // The handler only reports which route it is; it never touches the context.
    auto handler = [index](api::engine::RequestContext&) { matched = index; };
    if (!router.Add("GET", lines[i], {handler})) added[i] = std::string(lines[i]);
  }

  Params params;
  if (const auto* chain = router.Find("GET", path, params)) {
    const int route = RouteOf(*chain);
    FUZZ_CHECK(route >= 0 && !added[route].empty());
    FUZZ_CHECK(Rebuild(added[route], params) == path);
  } else {
    FUZZ_CHECK(params.empty());
  }
  FUZZ_CHECK(!router.Find("POST", path, params));

  for (size_t i = 0; i < added.size(); ++i) {
    const std::string& p = added[i];
    if (p.empty() || p.find(':') != std::string::npos || p.find('*') != std::string::npos) continue;
    const auto* chain = router.Find("GET", p, params);
    FUZZ_CHECK(chain && RouteOf(*chain) == static_cast<int>(i) && params.empty());
  }
  return 0;
}
