// One request through the service's engine: middleware, routing of the
// service's routes, trailing-slash redirects and the static files of
// "/public", with a file outside the static root that must never be served.
//
// Input: "METHOD TARGET", then header lines "Name: value", an empty line and
// the body.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/api.h"
#include "api/engine/request_context.h"
#include "api/engine/engine.h"
#include "api/engine/session.h"
#include "api/router.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;
namespace http = api::engine::http;
using api::engine::RequestContext;

const std::string kSecret = "outside the static root";

void Put(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A working directory with static/ beside the secret, and links out of it;
// removed when the run ends.
void MakeSite() {
  static std::string dir = (fs::temp_directory_path() / "vorl-fuzz-http-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  fs::current_path(dir);
  Put("secret.txt", kSecret);
  Put("static/a.txt", "a");
  Put("static/docs/index.html", "<p>docs</p>");
  Put("static/empty/.keep", "");
  fs::create_symlink("../secret.txt", "static/leak.txt");
  fs::create_directory_symlink("..", "static/up");
  fs::create_symlink("a.txt", "static/b.txt");
}

const api::Service& Svc() {
  static const std::shared_ptr<api::Service> svc = [] {
    MakeSite();
    setenv(api::kSessionKeyEnv, "fuzz-session-key", 1);
    auto app = std::make_shared<conf::AppConf>();
    app->Name = "vorl";
    app->Jwt.Key = "fuzz-jwt-key";
    return api::NewHttpService(app, nullptr, nullptr);
  }();
  return *svc;
}

std::string_view Line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool HasControl(std::string_view s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7F) return true;
  return false;
}

std::string FileText(RequestContext& c) {
  auto& body = *c.FileBody();
  std::string text(static_cast<size_t>(body.size()), '\0');
  ssize_t n = pread(body.file().native_handle(), text.data(), text.size(), 0);
  FUZZ_CHECK(n == static_cast<ssize_t>(text.size()));
  return text;
}

// Runs req and checks what every answer must be; returns the status.
int Serve(api::engine::Request req, bool follow) {
  const std::string method(req.method_string());
  RequestContext c(std::move(req), "127.0.0.1");
  Svc().Engine->Handle(c);
  const int status = c.StatusCode();
  FUZZ_CHECK(status >= 100 && status < 600);
  for (const auto& field : c.Res()) FUZZ_CHECK(!HasControl(field.value()));
  if (c.FileBody()) FUZZ_CHECK(FileText(c).find(kSecret) == std::string::npos);

  if (status == 301 || status == 307) {
    const std::string location(c.Res()[http::field::location]);
    FUZZ_CHECK(!location.empty() && location[0] == '/');
    // A trailing-slash redirect names a route that answers without another redirect.
    if (follow && location.rfind("/public", 0) != 0) {
      api::engine::Request next{c.Req().method(), location, 11};
      if (c.Req().method() == http::verb::unknown) next.method_string(method);
      const int again = Serve(std::move(next), false);
      FUZZ_CHECK(again != 301 && again != 307 && again != 404);
    }
  }
  return status;
}

// A session cookie that decodes encodes back to the same values.
void CheckSessionCookie(std::string_view value) {
  const api::engine::CookieStore store("fuzz-session-key");
  auto values = store.Decode("dcsession", value);
  if (!values) return;
  auto again = store.Decode("dcsession", store.Encode("dcsession", *values));
  FUZZ_CHECK(again && *again == *values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = FuzzText(data, size);
  std::string_view first = Line(rest);
  size_t space = first.find(' ');
  if (space == std::string_view::npos || space == 0) return 0;
  std::string_view method = first.substr(0, space);
  std::string_view target = first.substr(space + 1);
  if (HasControl(method) || HasControl(target) || method.find(' ') != std::string_view::npos) return 0;

  api::engine::Request req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  for (std::string_view line = Line(rest); !line.empty(); line = Line(rest)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (HasControl(name) || HasControl(value)) continue;
    req.insert(name, value);
    if (name == "X-Session") CheckSessionCookie(value);
  }
  req.body() = std::string(rest);
  req.prepare_payload();
  Serve(std::move(req), true);
  return 0;
}
