#include "api/engine/static_files.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>

namespace api::engine {
namespace {

namespace fs = std::filesystem;

std::string_view ContentType(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},   {".gif", "image/gif"},
      {".glb", "model/gltf-binary"},         {".gltf", "model/gltf+json"},
      {".htm", "text/html; charset=utf-8"},  {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},              {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},                {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"},
      {".png", "image/png"},                 {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".xml", "text/xml; charset=utf-8"},
  };
  // Only the last extension counts, in lower case: "A.TAR.GZ" looks up ".gz", finds nothing and
  // gets the octet-stream default.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// Compares whole path components, so /srv/www2 is not inside /srv/www, while the root itself is.
// Both paths must be canonical, or links and ".." would defeat the comparison.
bool Inside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The real path of rel under root, when it exists and lies inside root.
std::optional<fs::path> Resolve(const fs::path& root, const fs::path& rel) {
  std::error_code ec;
  // canonical follows links and fails on a missing path, so Inside judges the final target.
  fs::path real = fs::canonical(root / rel, ec);
  if (ec || !Inside(root, real)) return std::nullopt;
  return real;
}

void NotFound(RequestContext& c) { c.Data(404, "text/plain; charset=utf-8", "404 page not found"); }

}  // namespace

HandlerFunc ServeFiles(std::string root) {
  return [root](RequestContext& c) {
    std::string name = c.Param("filepath");
    if (name.find('\0') != std::string::npos) return NotFound(c);
    fs::path rel;
    size_t start = 0;
    while (start <= name.size()) {
      size_t slash = name.find('/', start);
      std::string_view seg = std::string_view(name).substr(start, slash == std::string::npos ? slash : slash - start);
      if (seg == "..") return NotFound(c);
      if (!seg.empty() && seg != ".") rel /= std::string(seg);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return NotFound(c);
    auto real = Resolve(base, rel);
    if (!real) return NotFound(c);
    if (fs::is_directory(*real, ec)) {
      auto index = Resolve(base, rel / "index.html");
      if (!index || !fs::is_regular_file(*index, ec)) return NotFound(c);
      if (name.empty() || name.back() != '/') {
        c.Status(301);
        c.SetHeader("Location", c.RawPath() + "/");
        return;
      }
      real = index;
    }
    if (!fs::is_regular_file(*real, ec)) return NotFound(c);
    http::file_body::value_type body;
    boost::beast::error_code open_ec;
    body.open(real->c_str(), boost::beast::file_mode::scan, open_ec);
    if (open_ec) return NotFound(c);
    c.File(std::move(body), ContentType(*real));
  };
}

}  // namespace api::engine
